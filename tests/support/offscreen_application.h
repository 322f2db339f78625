#pragma once

#include <QApplication>
#include <QFont>

#include <cstdlib>

#include "support/qt_runtime_folder.h"

namespace glossweave::testing {

// The test program's one QApplication, offscreen unless QT_QPA_PLATFORM names a platform, in the
// test runtime folder, made at the first call. It is never destroyed: Qt's own objects cannot be torn
// down safely from the exit handlers.
inline QApplication& offscreenApplication() {
  static QApplication* application = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    useTestRuntimeFolder();
    static int argc = 1;
    static char name[] = "glossweave_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

// The same application with the font the popup's pictures and measurements are made with, whatever
// the machine's default.
inline QApplication& offscreenApplicationWithTestFont() {
  static QApplication& application = []() -> QApplication& {
    QApplication& made = offscreenApplication();
    QFont font(QStringLiteral("Noto Sans"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    return made;
  }();
  return application;
}

// Lets posted events and deferred deletions run for a moment.
inline void processEvents() {
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

}  // namespace glossweave::testing
