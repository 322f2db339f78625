/*
 * Paints the help guide's small scenes with QPainter and fades from one to the next.
 * drawHelpIllustration draws the backdrop, picks a scene from topic and step, and hands it an
 * inset area and a Sizes that chooses between the two values of a number pair. A scene measures
 * its texts first, centres the result and paints from back to front, through helpers that leave
 * pen, brush and font changed. In the widget, animateFrom records the old step and a start time,
 * tick keeps asking for repaints until the fade is over, and paintEvent lays the new picture over
 * the old one.
 */
#include "settings/help_illustrations.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainterPath>

#include <algorithm>

#include "localization/l10n.h"
#include "widgets/brand_mark.h"

namespace glossweave {

// Font and pen stay changed after the call; the layout direction is put back.
void drawIllustrationText(QPainter& p, const QRectF& rect, const QString& value, const QFont& font,
                          const QColor& colour, int flags) {
  p.setFont(font);
  p.setPen(colour);
  // The scene never mirrors, but each text reads in its own direction: an Arabic menu title keeps
  // its word order, and a leading alignment is its reading start.
  const Qt::LayoutDirection sceneDirection = p.layoutDirection();
  p.setLayoutDirection(value.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  p.drawText(rect, flags, value);
  p.setLayoutDirection(sceneDirection);
}

namespace {

QColor rgb(double r, double g, double b, double a = 1) {
  return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}
QColor white(double a) {
  return rgb(1, 1, 1, a);
}
QColor black(double a) {
  return rgb(0, 0, 0, a);
}

// The pair value: the page's size when compact, the sheet's otherwise.
struct Sizes {
  bool compact;
  // For example, s(356, 440) is 356 on the compact page and 440 on the sheet.
  double operator()(double small, double large) const { return compact ? small : large; }
};

// Sizes are whole pixels, so a fractional request is rounded: 8.5 becomes 9 and 12.5 becomes 13.
// The lower bound of 1 is there because Qt rejects a pixel size of zero or less.
QFont font(double size, QFont::Weight weight = QFont::Normal) {
  QFont result(QStringLiteral("Noto Sans"));
  result.setPixelSize(std::max(1, qRound(size)));
  result.setWeight(weight);
  return result;
}

// Looked up on every call, so a repaint shows whatever text L10n returns at that moment.
QString text(const char* key) {
  return QString::fromStdString(L10n::string(key));
}

// Wraps at maxWidth and answers the size the text then takes; the default width is so large that
// just the text's own line breaks count. The result has no slack, which is why several callers
// draw into a rectangle one or two pixels wider than the measured label.
QSizeF textSize(const QString& value, const QFont& f, double maxWidth = 1e6) {
  QFontMetricsF metrics(f);
  return metrics.boundingRect(QRectF(0, 0, maxWidth, 1e6), Qt::TextWordWrap, value).size();
}

void drawText(QPainter& p, const QRectF& rect, const QString& value, const QFont& f, QColor colour,
              int flags = Qt::AlignLeft | Qt::AlignVCenter) {
  drawIllustrationText(p, rect, value, f, colour, flags);
}

void roundedBox(QPainter& p, const QRectF& rect, double radius, QColor fill, QColor stroke = Qt::transparent,
                double strokeWidth = 1, bool inner = false) {
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(rect, radius, radius);
  // The default stroke is transparent and means no outline.
  if (stroke.alpha() == 0) return;
  const QRectF edge =
      inner ? rect.adjusted(strokeWidth / 2, strokeWidth / 2, -strokeWidth / 2, -strokeWidth / 2) : rect;
  p.setPen(QPen(stroke, strokeWidth));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(edge, radius, radius);
}

void softShadow(QPainter& p, const QRectF& rect, double radius, QColor colour, double blur, QPointF offset) {
  // A few widening, fading outlines stand in for a blurred shadow.
  p.setPen(Qt::NoPen);
  for (int i = 3; i >= 1; --i) {
    QColor layer = colour;
    layer.setAlphaF(colour.alphaF() / 4);
    p.setBrush(layer);
    // The largest layer comes first. With a blur of 12, grow is 12, 8 and 4, so the layers reach
    // 6, 4 and 2 pixels past the shifted rectangle. They overlap in the middle, where three
    // quarter-strength layers add up to the darkest part: a colour alpha of 0.38 gives 0.095 per
    // layer and about 0.26 together.
    const double grow = blur * i / 3;
    p.drawRoundedRect(rect.translated(offset).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2),
                      radius + grow / 2, radius + grow / 2);
  }
}

// Half the height as radius makes the ends full semicircles, and the inner border keeps the
// outline within the rectangle.
void capsule(QPainter& p, const QRectF& rect, QColor fill, QColor border = Qt::transparent) {
  roundedBox(p, rect, rect.height() / 2, fill, border, 1, true);
}

// Small system-like symbols.
void wifiSymbol(QPainter& p, QPointF centre, double size, QColor colour) {
  p.setPen(QPen(colour, size / 8, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  for (int i = 1; i <= 3; ++i) {
    const double r = size * i / 6;
    // drawArc counts in sixteenths of a degree, so this is the quarter circle from 45 to 135
    // degrees, open downwards. The arcs share a centre one third of the size below `centre`; for a
    // size of 12 their radii are 2, 4 and 6.
    p.drawArc(QRectF(centre.x() - r, centre.y() + size / 3 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
  }
}

void batterySymbol(QPainter& p, QPointF centre, double size, QColor colour) {
  // The body reaches 0.7 of the size to the left but 0.6 to the right, leaving room for the
  // terminal, which starts one pixel beyond its right edge.
  const QRectF body(centre.x() - size * 0.7, centre.y() - size * 0.3, size * 1.3, size * 0.6);
  p.setPen(QPen(colour, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(body, 2, 2);
  p.fillRect(body.adjusted(2, 2, -2, -2), colour);
  p.fillRect(QRectF(body.right() + 1, centre.y() - size * 0.12, 1.5, size * 0.24), colour);
}

void magnifierSymbol(QPainter& p, QPointF centre, double size, QColor colour) {
  p.setPen(QPen(colour, size / 8, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const double r = size * 0.3;
  p.drawEllipse(QPointF(centre.x() - size * 0.1, centre.y() - size * 0.1), r, r);
  // The handle starts on the ring: along the diagonal the circle's edge is at -0.1 + 0.3 × 0.707,
  // about 0.11 of the size from the centre, and the line begins at 0.12.
  p.drawLine(QPointF(centre.x() + size * 0.12, centre.y() + size * 0.12),
             QPointF(centre.x() + size * 0.4, centre.y() + size * 0.4));
}

// --- scenes ---

void selectTextScene(QPainter& p, const QRectF& area, Sizes s) {
  const double width = std::min(area.width(), s(356, 440));
  const QFont titleFont = font(s(9, 10), QFont::Medium);
  const QFont senderFont = font(s(8.5, 10), QFont::Medium);
  const QFont bodyFont = font(s(10.5, 12.5));
  const QFont chipFont = font(s(8.5, 9.5), QFont::DemiBold);
  const double titleBar = 7 + QFontMetricsF(titleFont).height() + 7;
  const double avatar = s(22, 26);
  // What is left for the message text in one row: 24 for the 12 pixel margins, the avatar, 8
  // between avatar and bubble, 18 for the bubble's padding of 9 on either side and 10 for the
  // selection's 5 on either side. A compact box of 356 leaves 356 - 24 - 22 - 8 - 18 - 10 = 274.
  // The rectangles below use the same numbers, so a change here has to be made there too.
  const double textWidth = width - 24 - avatar - 8 - 18 - 10;
  const QString source = text("help.demo.source_text");
  const QSizeF sourceSize = textSize(source, bodyFont, textWidth);
  // The 6 is the selection's 3 pixels above and below the text, the 14 the bubble's 7 above and
  // below the selection.
  const double bubbleHeight = sourceSize.height() + 6 + 14;
  const double senderHeight = QFontMetricsF(senderFont).height();
  // The last 8 adds to the bottom margin, because the cursor hangs 12 pixels below the bubble. In
  // the compact scene 10 + 8 = 18 pixels remain there, so it stays inside the box.
  const double messageHeight = s(10, 14) * 2 + senderHeight + 4 + bubbleHeight + 8;
  const QRectF box(area.center().x() - width / 2, area.center().y() - (titleBar + 1 + messageHeight) / 2,
                   width, titleBar + 1 + messageHeight);
  softShadow(p, box, 10, black(0.35), 10, QPointF(0, 4));
  roundedBox(p, box, 10, rgb(0.13, 0.14, 0.17));
  p.save();
  QPainterPath clip;
  clip.addRoundedRect(box, 10, 10);
  // The title bar is a plain rectangle, and without this clip its square corners would stick out
  // of the rounded box. setClipPath replaces the clip the caller set; the restore brings that one
  // back.
  p.setClipPath(clip);
  p.fillRect(QRectF(box.left(), box.top(), width, titleBar), white(0.05));
  p.restore();
  // The window buttons as this desktop's title bars place them: minimise, maximise and close, at the
  // bar's right end.
  {
    p.save();
    p.setPen(QPen(white(0.5), 1.2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const double middle = box.top() + titleBar / 2;
    // Right edge of the close glyph. The glyphs are 6 wide and 14 apart, so their right edges lie
    // 12, 26 and 40 pixels from the box's edge.
    const double right = box.right() - 12;
    const double half = 3;
    // Close.
    p.drawLine(QPointF(right - 2 * half, middle - half), QPointF(right, middle + half));
    p.drawLine(QPointF(right - 2 * half, middle + half), QPointF(right, middle - half));
    // Maximise.
    p.drawRect(QRectF(right - 14 - 2 * half, middle - half, 2 * half, 2 * half));
    // Minimise.
    p.drawLine(QPointF(right - 28 - 2 * half, middle + half), QPointF(right - 28, middle + half));
    p.restore();
  }
  drawText(p, QRectF(box.left(), box.top(), width, titleBar), QStringLiteral("Quen · Chat"), titleFont,
           white(0.55), Qt::AlignCenter);
  p.fillRect(QRectF(box.left(), box.top() + titleBar, width, 1), white(0.08));

  const double top = box.top() + titleBar + 1 + s(10, 14);
  const QRectF avatarRect(box.left() + 12, top, avatar, avatar);
  QLinearGradient avatarFill(avatarRect.topLeft(), avatarRect.bottomRight());
  avatarFill.setColorAt(0, rgb(0.24, 0.56, 0.96));
  avatarFill.setColorAt(1, rgb(0.38, 0.40, 0.95));
  p.setPen(Qt::NoPen);
  p.setBrush(avatarFill);
  p.drawEllipse(avatarRect);
  drawText(p, avatarRect, QStringLiteral("Q"), font(s(10, 12), QFont::DemiBold), Qt::white, Qt::AlignCenter);
  const double column = avatarRect.right() + 8;
  drawText(p, QRectF(column, top, textWidth + 28, senderHeight), QStringLiteral("Quen  14:18"), senderFont,
           white(0.48));
  // The bubble hugs the measured text instead of filling the column, so a short message gives a
  // narrow bubble.
  const QRectF bubble(column, top + senderHeight + 4, sourceSize.width() + 10 + 18, bubbleHeight);
  roundedBox(p, bubble, 10, white(0.09));
  const QRectF selection(bubble.left() + 9, bubble.top() + 7, sourceSize.width() + 10,
                         sourceSize.height() + 6);
  roundedBox(p, selection, 4, rgb(0.18, 0.49, 0.98, 0.62), rgb(0.45, 0.72, 1.0, 0.85), 0.8);
  // Once the padding is taken off, this rectangle is exactly the measured text size. Font and
  // wrapping must therefore match the measurement above, or the lines could break differently and
  // no longer fit the selection.
  drawText(p, selection.adjusted(5, 3, -5, -3), source, bodyFont, Qt::white,
           Qt::AlignLeft | Qt::TextWordWrap);
  // The cursor with its chip over the bubble's lower right corner.
  const QString drag = text("help.demo.drag");
  const QSizeF dragSize = textSize(drag, chipFont);
  const QRectF chip(0, 0, dragSize.width() + 10, dragSize.height() + 4);
  const double cursorWidth = 9 + 3 + chip.width();
  // Places cursor and chip as one group whose right end is 6 pixels past the bubble and whose top
  // is 2 pixels above its lower edge. The chip follows 12 to the right, which is the cursor's 9
  // plus a gap of 3, and is centred on the cursor's height of 14.
  const QPointF origin(bubble.right() - cursorWidth + 6, bubble.bottom() - 14 + 12);
  drawIBeamCursor(p, QRectF(origin, QSizeF(9, 14)));
  const QRectF chipRect = chip.translated(origin.x() + 12, origin.y() + 7 - chip.height() / 2);
  capsule(p, chipRect, rgb(0.16, 0.48, 0.96));
  drawText(p, chipRect, drag, chipFont, Qt::white, Qt::AlignCenter);
}

// Measures and draws with the same code. With `draw` false it answers the chip's rectangle without
// touching the painter, so a scene can ask for the size, lay itself out and call again with the
// final centre. Both calls need the same sizes, key and padding, or the chip will not fit the
// space reserved for it.
QRectF hintChip(QPainter& p, QPointF centre, Sizes s, MouseButtonSide button, const char* key,
                double textSizeSmall, double textSizeLarge, double padding, bool draw) {
  const QFont chipFont = font(s(textSizeSmall, textSizeLarge), QFont::DemiBold);
  const QString label = text(key);
  const QSizeF labelSize = textSize(label, chipFont);
  const QSizeF mouse(s(14, 16), s(19, 22));
  const double spacing = button == MouseButtonSide::left ? 8 : 7;
  const double vertical = button == MouseButtonSide::left ? s(6, 8) : s(5, 7);
  // In the compact left-click chip this is 24 for padding, 14 for the mouse and 8 for spacing, so
  // 46 pixels plus the label. The taller of mouse and label sets the height.
  const QSizeF size(padding * 2 + mouse.width() + spacing + labelSize.width(),
                    vertical * 2 + std::max(mouse.height(), labelSize.height()));
  const QRectF rect(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(),
                    size.height());
  if (!draw) return rect;
  capsule(p, rect, white(0.1), white(0.16));
  drawMouseClickGlyph(
      p, QRectF(rect.left() + padding, rect.center().y() - mouse.height() / 2, mouse.width(), mouse.height()),
      button);
  drawText(p,
           QRectF(rect.left() + padding + mouse.width() + spacing, rect.top(), labelSize.width() + 2,
                  rect.height()),
           label, chipFont, Qt::white);
  return rect;
}

void menuBarLeftClickScene(QPainter& p, const QRectF& area, Sizes s) {
  const double width = std::min(area.width(), s(330, 420));
  const double height = s(34, 40);
  // The size does not depend on the centre, so an empty point will do; the scene uses just the
  // height of this result.
  const QRectF chipProbe =
      hintChip(p, QPointF(), s, MouseButtonSide::left, "help.demo.left_click", 11, 12.5, 12, false);
  // Strip, gap and chip are centred in the area as one block.
  const double total = height + s(14, 20) + chipProbe.height();
  const QRectF strip(area.center().x() - width / 2, area.center().y() - total / 2, width, height);
  softShadow(p, strip, 9, black(0.32), 8, QPointF(0, 3));
  roundedBox(p, strip, 9, rgb(0.18, 0.22, 0.32, 0.95), white(0.14));
  // From the trailing end: clock, magnifier, battery, wifi, then the status item.
  const QFont clockFont = font(s(11, 13), QFont::Medium);
  const QSizeF clockSize = textSize(QStringLiteral("14:20"), clockFont);
  double x = strip.right() - 14 - clockSize.width();
  drawText(p, QRectF(x, strip.top(), clockSize.width() + 2, height), QStringLiteral("14:20"), clockFont,
           white(0.75));
  const double gap = s(14, 18);
  const double symbol = s(11, 13);
  // From here x is the centre of a symbol, no longer a left edge. In the compact scene the
  // magnifier's centre is 14 + 5.5 = 19.5 pixels left of the clock, and each further symbol is 14
  // + 11 = 25 pixels further left.
  x -= gap + symbol / 2;
  magnifierSymbol(p, QPointF(x, strip.center().y()), symbol, white(0.55));
  x -= gap + symbol;
  batterySymbol(p, QPointF(x, strip.center().y()), symbol, white(0.55));
  x -= gap + symbol;
  wifiSymbol(p, QPointF(x, strip.center().y() - symbol / 4), symbol, white(0.55));
  const QSizeF item(s(32, 38), s(24, 28));
  // x turns back into a left edge: half a symbol, the gap and the item's whole width lie between
  // the wifi's centre and this point.
  x -= gap + symbol / 2 + item.width();
  const QRectF itemRect(x, strip.center().y() - item.height() / 2, item.width(), item.height());
  roundedBox(p, itemRect, 6, rgb(0.99, 0.78, 0.16, 0.2), rgb(0.99, 0.78, 0.16, 0.85), 1.2);
  const QSizeF icon(s(20, 24), s(18, 21.6));
  // The icon image is 60 by 54 pixels and is scaled into a smaller rectangle here; without
  // smoothing its edges would look jagged.
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(itemRect.center().x() - icon.width() / 2, itemRect.center().y() - icon.height() / 2,
                     icon.width(), icon.height()),
              guideBrandIcon(true));
  const QSizeF pointer(s(14, 17), s(18, 22));
  // The pointer's rectangle extends 6 pixels to the right of the status item and 12 below it. In
  // the compact scene the item ends 5 pixels above the strip's lower edge, so the pointer reaches
  // 7 pixels into the gap of 14 and stays clear of the chip.
  drawPointerCursor(p, QRectF(itemRect.right() - pointer.width() + 6,
                              itemRect.bottom() - pointer.height() + 12, pointer.width(), pointer.height()));
  hintChip(p, QPointF(area.center().x(), strip.bottom() + s(14, 20) + chipProbe.height() / 2), s,
           MouseButtonSide::left, "help.demo.left_click", 11, 12.5, 12, true);
}

// Of `row`, just the left, top and right edges count. The height is the language label's plus 5,
// the same sum popupScene uses for its headerHeight with a sample text in the same font, so the
// two must change together.
double popupHeader(QPainter& p, const QRectF& row, Sizes s, bool copied) {
  const QFont chipFont = font(s(9.5, 11), QFont::Medium);
  const QString language = text("help.demo.target_language");
  const QSizeF languageSize = textSize(language, chipFont);
  const double height = languageSize.height() + 5;
  const QRectF chip(row.left(), row.top(), languageSize.width() + 12 + 3 + s(7, 8), height);
  roundedBox(p, chip, 5, white(0.12));
  drawText(p, QRectF(chip.left() + 6, chip.top(), languageSize.width() + 1, height), language, chipFont,
           Qt::white);
  drawText(p, QRectF(chip.right() - 6 - s(7, 8), chip.top(), s(7, 8), height), QStringLiteral("⇕"),
           font(s(7, 8), QFont::DemiBold), Qt::white, Qt::AlignCenter);
  const QFont nameFont = font(s(9, 10.5));
  drawText(p, QRectF(chip.right() + 6, row.top(), 80, height), QStringLiteral("ChatGPT"), nameFont,
           white(0.48));
  // Trailing: close, then the copy symbol or the copied chip.
  const double closeSize = s(9, 10.5);
  drawText(p, QRectF(row.right() - closeSize, row.top(), closeSize, height), QStringLiteral("✕"),
           font(closeSize, QFont::Medium), white(0.45), Qt::AlignCenter);
  // `trailing` is the right edge for whatever stands before the close sign, with a gap of 6.
  double trailing = row.right() - closeSize - 6;
  if (copied) {
    const QFont copiedFont = font(s(8.5, 10), QFont::DemiBold);
    const QString label = text("popup.copied");
    const QSizeF labelSize = textSize(label, copiedFont);
    const double checkSize = s(9, 10.5);
    // The width is 6 pixels of padding at either end, the check mark, a gap of 3 and the label.
    const QRectF copiedChip(trailing - (labelSize.width() + checkSize + 3 + 12),
                            row.top() + (height - labelSize.height() - 4) / 2,
                            labelSize.width() + checkSize + 3 + 12, labelSize.height() + 4);
    capsule(p, copiedChip, rgb(0.20, 0.78, 0.42, 0.18));
    const QColor green = rgb(0.34, 0.84, 0.52);
    drawText(p, QRectF(copiedChip.left() + 6, copiedChip.top(), checkSize, copiedChip.height()),
             QStringLiteral("✓"), font(checkSize, QFont::Bold), green, Qt::AlignCenter);
    drawText(p,
             QRectF(copiedChip.left() + 6 + checkSize + 3, copiedChip.top(), labelSize.width() + 2,
                    copiedChip.height()),
             label, copiedFont, green);
  } else {
    const double copy = s(9.5, 11);
    // Two overlapping sheets, each 0.7 by 0.8 of the symbol's size. The second is shifted by 0.3
    // and 0.2, so together they fill exactly the full square.
    const QRectF back(trailing - copy, row.top() + (height - copy) / 2, copy * 0.7, copy * 0.8);
    p.setPen(QPen(white(0.55), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(back, 1.5, 1.5);
    // The front sheet is filled with the popup's own background colour, which hides the part of
    // the back sheet's outline behind it.
    p.setBrush(rgb(0.16, 0.17, 0.21));
    p.drawRoundedRect(back.translated(copy * 0.3, copy * 0.2), 1.5, 1.5);
  }
  return height;
}

// Draws the popup in one of two states. Unrefined, it shows the first translation, with a prompt
// typed into a field beside a send button. Refined, it shows the new translation in a tinted
// block, the copied chip in the header and the placeholder of an empty composer.
void popupScene(QPainter& p, const QRectF& area, Sizes s, bool refined) {
  const double width = std::min(area.width(), s(330, 420));
  const double padding = s(11, 14);
  const double spacing = s(7, 9);
  const double inner = width - 2 * padding;
  const QFont bodyFont = font(s(11, 13), refined ? QFont::Medium : QFont::Normal);
  // Measure first, then draw.
  const double headerHeight = textSize(QStringLiteral("Ag"), font(s(9.5, 11), QFont::Medium)).height() + 5;
  double bodyHeight = 0;
  QString body;
  double sparkle = s(10, 12);
  if (refined) {
    body = text("help.demo.refined_translation");
    // The text shares the block with 8 pixels of padding on either side, the sparkle and a gap of
    // 6. Compact, that is 308 - 16 - 10 - 6 = 276. The drawing below repeats this expression; a
    // different width there could wrap the text into more lines than the height allows for.
    bodyHeight = textSize(body, bodyFont, inner - 16 - sparkle - 6).height() + 2 * s(6, 8);
  } else {
    body = text("help.demo.initial_translation");
    bodyHeight = textSize(body, bodyFont, inner).height();
  }
  const QFont promptFont = font(s(10, 12), QFont::Medium);
  // The refined composer is one line of plain text. The other is a field with padding, made at
  // least as tall as the send button so that the button does not stick out of the row.
  const double composerHeight = refined
                                    ? QFontMetricsF(font(s(9.5, 11))).height()
                                    : std::max(QFontMetricsF(promptFont).height() + 2 * s(5, 7), s(18, 22));
  const double height =
      2 * padding + headerHeight + spacing + bodyHeight + spacing + 1 + spacing + composerHeight;
  const QRectF box(area.center().x() - width / 2, area.center().y() - height / 2, width, height);
  softShadow(p, box, 12, black(0.38), 12, QPointF(0, 5));
  roundedBox(p, box, 12, rgb(0.16, 0.17, 0.21, 0.98), white(0.14));
  // y walks down the box in the order in which `height` was added up: header, body, a line of 1
  // pixel, composer, with the spacing between them. A part added to one must be added to the
  // other.
  double y = box.top() + padding;
  popupHeader(p, QRectF(box.left() + padding, y, inner, headerHeight), s, refined);
  y += headerHeight + spacing;
  if (refined) {
    const QColor yellow = rgb(0.99, 0.78, 0.16);
    const QRectF block(box.left() + padding, y, inner, bodyHeight);
    roundedBox(p, block, 8, rgb(0.99, 0.78, 0.16, 0.11), rgb(0.99, 0.78, 0.16, 0.32));
    drawText(p, QRectF(block.left() + 8, block.top() + s(6, 8) + 2, sparkle, sparkle), QStringLiteral("✦"),
             font(sparkle, QFont::DemiBold), yellow, Qt::AlignCenter);
    drawText(
        p,
        QRectF(block.left() + 8 + sparkle + 6, block.top() + s(6, 8), inner - 16 - sparkle - 6, bodyHeight),
        body, bodyFont, Qt::white, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
  } else {
    drawText(p, QRectF(box.left() + padding, y, inner, bodyHeight), body, bodyFont, Qt::white,
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
  }
  y += bodyHeight + spacing;
  p.fillRect(QRectF(box.left() + padding, y, inner, 1), white(refined ? 0.1 : 0.12));
  y += 1 + spacing;
  if (refined) {
    drawText(p, QRectF(box.left() + padding, y, inner, composerHeight), text("popup.refinement_placeholder"),
             font(s(9.5, 11)), white(0.36));
    // The field, caret and send button below belong to the unrefined state.
    return;
  }
  const double send = s(18, 22);
  const QRectF field(box.left() + padding, y, inner - 6 - send, composerHeight);
  roundedBox(p, field, 7, white(0.08), rgb(0.28, 0.60, 1.0), 1.2);
  const QString prompt = text("help.demo.refinement_prompt");
  const double caretHeight = s(11, 13);
  // Room is kept for 8 pixels of padding on either side and 4 for the caret. In a full-width
  // compact popup the field is 284 wide and the text at most 264, so the caret covers 273 to
  // 274.5, well before the field's end.
  const QString shown = QFontMetricsF(promptFont).elidedText(prompt, Qt::ElideRight, field.width() - 16 - 4);
  const double promptWidth = textSize(shown, promptFont).width();
  drawText(p, QRectF(field.left() + 8, field.top(), promptWidth + 2, field.height()), shown, promptFont,
           Qt::white);
  // The caret after the typed text: at its left end when it reads right to left.
  const double caretX = shown.isRightToLeft() ? field.left() + 5.5 : field.left() + 8 + promptWidth + 1;
  p.fillRect(QRectF(caretX, field.center().y() - caretHeight / 2, 1.5, caretHeight), rgb(0.38, 0.68, 1.0));
  const QRectF sendRect(field.right() + 6, field.center().y() - send / 2, send, send);
  p.setPen(Qt::NoPen);
  p.setBrush(rgb(0.24, 0.56, 0.98));
  p.drawEllipse(sendRect);
  p.setPen(QPen(Qt::white, send / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF c = sendRect.center();
  // An upward arrow: at a button size of 18 the shaft is 9 pixels tall, and the two strokes of the
  // head start 3.6 to the side and 3.6 below the tip.
  p.drawLine(QPointF(c.x(), c.y() + send * 0.25), QPointF(c.x(), c.y() - send * 0.25));
  p.drawLine(QPointF(c.x() - send * 0.2, c.y() - send * 0.05), QPointF(c.x(), c.y() - send * 0.25));
  p.drawLine(QPointF(c.x() + send * 0.2, c.y() - send * 0.05), QPointF(c.x(), c.y() - send * 0.25));
}

void menuBarRightClickScene(QPainter& p, const QRectF& area, Sizes s) {
  const double stripHeight = s(28, 34);
  const double menuWidth = s(174, 220);
  const QFont rowFont = font(s(10, 12));
  const double rowHeight = QFontMetricsF(rowFont).height() + 2 * s(3.5, 5);
  // The rows the tray menu shows here: it has no update entry, since the program does not update itself.
  const double menuHeight = 5 * 2 + 3 * rowHeight + 2 * 2 + (1 + 4) + 2;
  // The menu's height comes to 21 pixels plus three rows: 5 at the top and bottom, 2 after each of
  // the first two rows and 7 around the separator. The steps of y below add up to the same sum, so
  // a new row or separator has to be counted in both places.
  const double columnHeight = stripHeight + 4 + menuHeight;
  const QRectF chipProbe =
      hintChip(p, QPointF(), s, MouseButtonSide::right, "help.demo.right_click", 10.5, 12, 10, false);
  const double spacing = s(12, 18);
  // The strip: status item, wifi, battery, clock.
  const QFont clockFont = font(s(10, 12), QFont::Medium);
  const QSizeF item(s(28, 34), s(21, 25));
  const double stripSpacing = s(12, 16);
  // This strip is exactly as wide as its contents, with 10 pixels at either end. The steps of x
  // below walk through the same terms from the left.
  const double stripWidth = 10 + item.width() + stripSpacing + s(10, 12) + stripSpacing + s(11, 13) * 1.4 +
                            stripSpacing + textSize(QStringLiteral("14:20"), clockFont).width() + 10;
  // The strip can be wider than the menu, for instance with a wide clock font, so the wider of the
  // two decides how the whole group is centred.
  const double columnWidth = std::max(menuWidth, stripWidth);
  const double total = chipProbe.width() + spacing + columnWidth;
  const double left = area.center().x() - total / 2;
  const double top = area.center().y() - columnHeight / 2;
  hintChip(p, QPointF(left + chipProbe.width() / 2, top + columnHeight / 2), s, MouseButtonSide::right,
           "help.demo.right_click", 10.5, 12, 10, true);
  const double column = left + chipProbe.width() + spacing;
  const QRectF strip(column, top, stripWidth, stripHeight);
  roundedBox(p, strip, 8, rgb(0.18, 0.22, 0.32, 0.95), white(0.12));
  double x = strip.left() + 10;
  const QRectF itemRect(x, strip.center().y() - item.height() / 2, item.width(), item.height());
  roundedBox(p, itemRect, 5, white(0.18));
  const QSizeF icon(s(18, 21), s(16.2, 19));
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(itemRect.center().x() - icon.width() / 2, itemRect.center().y() - icon.height() / 2,
                     icon.width(), icon.height()),
              guideBrandIcon(false));
  x = itemRect.right() + stripSpacing + s(10, 12) / 2;
  wifiSymbol(p, QPointF(x, strip.center().y() - s(10, 12) / 4), s(10, 12), white(0.5));
  x += s(10, 12) / 2 + stripSpacing + s(11, 13) * 0.7;
  batterySymbol(p, QPointF(x, strip.center().y()), s(11, 13), white(0.5));
  x += s(11, 13) * 0.7 + stripSpacing;
  drawText(p, QRectF(x, strip.top(), 60, stripHeight), QStringLiteral("14:20"), clockFont, white(0.7));

  const QRectF menu(column, strip.bottom() + 4, menuWidth, menuHeight);
  softShadow(p, menu, 9, black(0.45), 12, QPointF(0, 5));
  roundedBox(p, menu, 9, rgb(0.17, 0.18, 0.22, 0.98), white(0.16));
  double y = menu.top() + 5;
  // Draws one row at the current y, moves y past it and 2 pixels further, and answers the row's
  // rectangle. The calls below must therefore stay in the order in which the rows appear.
  auto row = [&](const char* key, bool highlighted) {
    const QRectF rect(menu.left() + 5, y, menuWidth - 10, rowHeight);
    if (highlighted) roundedBox(p, rect, 5, rgb(0.16, 0.48, 0.96));
    const QFont f = font(s(10, 12), highlighted ? QFont::DemiBold : QFont::Normal);
    // Elided with the font it is drawn in, because the highlighted row's heavier face is usually
    // wider. The 16 is the padding of 8 on either side.
    const QString title = QFontMetricsF(f).elidedText(text(key), Qt::ElideRight, rect.width() - 16);
    drawText(p, rect.adjusted(8, 0, -8, 0), title, f, highlighted ? white(1) : white(0.84));
    y += rowHeight + 2;
    return rect;
  };
  row("menu.reopen_translation", false);
  // The rectangle is kept to place the pointer on this row later, after all rows are drawn, so
  // that none of them covers it.
  const QRectF settingsRow = row("menu.settings", true);
  p.fillRect(QRectF(menu.left() + 5, y + 2, menuWidth - 10, 1), white(0.14));
  // The separator line sits 2 pixels down and is 1 thick; a step of 7 leaves 4 below it.
  y += 5 + 2;
  row("menu.quit_app", false);
  const QSizeF pointer(s(11, 14), s(14, 18));
  // At the row's end, away from where its title starts (right-aligned in a right-to-left language).
  const bool rightToLeft = text("menu.settings").isRightToLeft();
  drawPointerCursor(
      p, QRectF(rightToLeft ? settingsRow.left() + 6 : settingsRow.right() - pointer.width() - 6,
                settingsRow.center().y() - pointer.height() / 2 + 7, pointer.width(), pointer.height()));
}

}  // namespace

namespace {

// The brand glyph at three pixels per point, 20 by 18 points: white arrows, the accent of a dark panel.
QImage renderGuideBrandIcon(double readiness) {
  QImage image(60, 54, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it has to be cleared before anything is drawn onto it.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  BrandMark::drawStatusIcon(&p, QRectF(0, 0, 60, 54), readiness, Qt::white, BrandMark::darkActiveBoltColor());
  // The painter has to let go of the image before the image is changed and returned.
  p.end();
  // Set after the drawing, since the coordinates above are pixels; a painter begun on an image
  // with a ratio of 3 would scale them up threefold. With it the image counts as 20 by 18.
  image.setDevicePixelRatio(3);
  return image;
}

}  // namespace

QImage guideBrandIcon(bool active) {
  // Each made once, on first use, and kept for the life of the process.
  static const QImage idle = renderGuideBrandIcon(0);
  static const QImage ready = renderGuideBrandIcon(1);
  // QImage shares its pixels between copies until one is written to, so returning by value costs
  // no redraw.
  return active ? ready : idle;
}

void drawMouseClickGlyph(QPainter& p, const QRectF& rect, MouseButtonSide button) {
  QPainterPath body;
  body.addRoundedRect(rect, rect.width() / 2, rect.width() / 2);
  p.save();
  // Confines the coloured half to the rounded body; the restore below lifts the clip again before
  // the outline is drawn.
  p.setClipPath(body);
  p.fillPath(mouseHalfPath(button, rect), rgb(0.24, 0.58, 1.0));
  p.restore();
  p.setPen(QPen(white(0.9), 1.3));
  p.setBrush(Qt::NoBrush);
  // Inset by half the pen's width of 1.3, so the outline's outer edge meets the rectangle instead
  // of passing it.
  p.drawRoundedRect(rect.adjusted(0.65, 0.65, -0.65, -0.65), rect.width() / 2 - 0.65,
                    rect.width() / 2 - 0.65);
  p.setPen(QPen(white(0.85), 1.1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
  p.drawPath(mouseDividersPath(rect));
}

void drawPointerCursor(QPainter& p, const QRectF& rect) {
  const QPainterPath path = arrowPointerPath(rect);
  p.save();
  // The same arrow one pixel lower in faint black serves as its shadow; the arrow itself then
  // covers most of it.
  p.translate(0, 1);
  p.fillPath(path, black(0.3));
  p.restore();
  p.fillPath(path, Qt::black);
  p.setPen(QPen(Qt::white, 1.3, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

// A dark stroke of 2.6 under a white one of 1.6 leaves a rim of 0.5 on either side, which keeps
// the cursor visible on light and dark ground. drawPath also fills with the current brush;
// selectTextScene comes here without one, as the outline of the selection left it.
void drawIBeamCursor(QPainter& p, const QRectF& rect) {
  p.setPen(QPen(black(0.5), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
  p.drawPath(iBeamPath(rect));
  p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
  p.drawPath(iBeamPath(rect));
}

void drawHelpIllustration(QPainter& painter, const QRectF& rect, HelpGuideTopic topic,
                          TranslateGuideStep step, bool compact) {
  // Paired with the restore at the end: clip, hints, pen and brush go back to the caller's, which
  // matters because paintEvent can draw two pictures with one painter.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QLinearGradient fill(rect.topLeft(), rect.bottomRight());
  fill.setColorAt(0, rgb(0.11, 0.13, 0.18));
  fill.setColorAt(1, rgb(0.15, 0.18, 0.25));
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, 10, 10);
  painter.setPen(QPen(white(0.1), 1));
  painter.setBrush(Qt::NoBrush);
  // Half a pixel inwards, so the line of width 1 falls on whole pixels inside the edge.
  painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  painter.setClipRect(rect);
  const Sizes s{compact};
  const QRectF area = rect.adjusted(s(12, 20), s(12, 20), -s(12, 20), -s(12, 20));
  // Any other topic shows the tray menu scene, and `step` is then ignored.
  if (topic != HelpGuideTopic::translate) {
    menuBarRightClickScene(painter, area, s);
  } else {
    switch (step) {
      case TranslateGuideStep::selectText:
        selectTextScene(painter, area, s);
        break;
      case TranslateGuideStep::clickMenuBar:
        menuBarLeftClickScene(painter, area, s);
        break;
      case TranslateGuideStep::refineTone:
        popupScene(painter, area, s, false);
        break;
      case TranslateGuideStep::refinedResult:
        popupScene(painter, area, s, true);
        break;
    }
  }
  painter.restore();
}

HelpGuideIllustration::HelpGuideIllustration(HelpGuideTopic topic, TranslateGuideStep step, bool compact,
                                             QWidget* parent)
    : QWidget(parent), topic_(topic), step_(step), compact_(compact) {
  // After the scene margins of 12 or 20 this leaves 152 pixels of height for a compact scene and
  // 216 for a large one.
  setFixedHeight(compact ? 176 : 256);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Set explicitly, so the widget does not take over a right-to-left direction from its parent or
  // the application.
  setLayoutDirection(Qt::LeftToRight);
}

HelpGuideIllustration::~HelpGuideIllustration() {
  // No tick should stay scheduled for a widget that is going away.
  timer_.cancel();
}

// Turns elapsed time into an eased share from 0 to 1. Times before the start and after the end are
// clamped, so a duration of zero would give 1 without reaching the division. The curve is
// symmetric: halfway through the time, the progress is one half.
double helpStepAnimationProgress(Duration elapsed) {
  if (elapsed <= Duration::zero()) return 0;
  if (elapsed >= kHelpStepAnimationDuration) return 1;
  // The standard ease-in-out curve: a cubic Bézier through (0.42, 0) and (0.58, 1).
  static const QEasingCurve curve = [] {
    QEasingCurve bezier(QEasingCurve::BezierSpline);
    bezier.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return bezier;
  }();
  // Both durations are converted to floating point first; dividing whole counts would give 0 until
  // the end.
  return curve.valueForProgress(std::chrono::duration<double>(elapsed) /
                                std::chrono::duration<double>(kHelpStepAnimationDuration));
}

// Starts the fade from `from` to the widget's own step. The pending timer is cancelled first, or a
// call during a fade would leave two chains of ticks running; the new fade starts again at 0. The
// executor is kept by pointer and must live until the fade ends.
void HelpGuideIllustration::animateFrom(TranslateGuideStep from, Executor& executor) {
  timer_.cancel();
  fade_ = Fade{from, &executor, executor.monotonicNow()};
  update();
  tick();
}

// Without a fade the picture counts as complete. Progress comes from the clock and not from a
// count of ticks, so a late tick skips ahead instead of slowing the fade.
double HelpGuideIllustration::animationProgress() const {
  if (!fade_) return 1;
  return helpStepAnimationProgress(fade_->executor->monotonicNow() - fade_->start);
}

void HelpGuideIllustration::tick() {
  if (!fade_) return;
  // Asked for before the end is checked, so the last tick also repaints. update() just schedules
  // the painting, which then finds no fade and draws the new picture alone at full opacity.
  update();
  if (animationProgress() >= 1) {
    fade_.reset();
    return;
  }
  // About 60 frames a second. Each tick schedules the next, so the chain ends by itself once the
  // fade is reset.
  timer_ = fade_->executor->postAfter(std::chrono::milliseconds(16), guard_.wrap([this] { tick(); }));
}

void HelpGuideIllustration::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Read once, so the test and the opacity below use the same value even though the clock moves
  // on.
  const double progress = animationProgress();
  if (fade_ && progress < 1) {
    // The old picture under the new one, which grows opaque.
    drawHelpIllustration(painter, QRectF(rect()), topic_, fade_->from, compact_);
    // Set after the old picture, which stays opaque. At a progress of 0.25 an opaque colour of the
    // new picture counts for a quarter and the old one beneath for three quarters.
    painter.setOpacity(progress);
  }
  drawHelpIllustration(painter, QRectF(rect()), topic_, step_, compact_);
}

}  // namespace glossweave
