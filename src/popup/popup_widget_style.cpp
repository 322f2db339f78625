#include "popup/popup_widget_style.h"

#include <QGuiApplication>
#include <QPalette>
#include <QWidget>

namespace glossweave {

QFont popupFont(int pixelSize, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

void setSecondaryStyle(QWidget* widget, int level) {
  QPalette palette = widget->palette();
  QColor text = palette.color(QPalette::WindowText);
  text.setAlphaF(level >= 3 ? 0.4f : 0.62f);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Text, text);
  widget->setPalette(palette);
}

}  // namespace glossweave
