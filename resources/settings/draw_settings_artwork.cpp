// Writes the settings pictures into the folder given as the only argument:
//   glossweave_draw_settings_artwork resources/settings
// The PNG files are kept in the source tree; run this after changing the drawing.

#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <cstdio>

#include "settings/settings_artwork_drawing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const bool written =
      glossweave::drawBrandMark(96).save(folder + "/glossweave-mark.png") &&
      glossweave::drawAccessibilityLocationPicture().save(folder + "/accessibility-location.png") &&
      glossweave::drawAccessibilityGuidePicture().save(folder + "/accessibility-guide.png");
  return written ? 0 : 1;
}
