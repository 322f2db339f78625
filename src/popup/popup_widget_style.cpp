/*
 * Gives the popup's widgets their fonts and dimmed text colours, and wraps text by hand so that a
 * label can be held to a fixed number of lines.
 */
#include "popup/popup_widget_style.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPalette>
#include <QTextLayout>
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
  // Alpha is set outright rather than multiplied, so styling a widget twice does not dim it
  // further. Levels up to 2 give 0.62, 3 and above 0.4.
  text.setAlphaF(level >= 3 ? 0.4f : 0.62f);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Text, text);
  widget->setPalette(palette);
}

QString elideToLines(const QString& text, const QFont& font, int width, int lines) {
  if (width <= 0 || lines <= 0) return text;
  QString flat = text;
  // With newlines flattened to spaces, the breaks in the result are only those made by wrapping
  // below.
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  QTextLayout layout(flat, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(Qt::LayoutDirectionAuto);
  layout.setTextOption(option);
  QStringList shown;
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // For two lines, the first pass (0 + 1) stores a wrapped line; the second (1 + 1) elides all
    // remaining text, which stays uncut if it fits.
    if (shown.size() + 1 == lines) {
      // The last line holds the rest, cut to the width.
      const QString rest = flat.mid(line.textStart()).trimmed();
      shown << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
      break;
    }
    shown << flat.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return shown.join(QLatin1Char('\n'));
}

}  // namespace glossweave
