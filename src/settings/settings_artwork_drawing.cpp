/*
 * Paints the brand mark and two imitation settings windows into images in memory. The helpers that
 * take the caller's painter leave their pen, brush or font set on it, so a shape must set its own
 * before it is drawn. The window pictures place things by fractions of the picture size, mostly
 * through unit(), and paint from back to front: background, boxes, then text and switches. The
 * brand mark uses a 64 by 64 grid scaled to the requested size.
 */
#include "settings/settings_artwork_drawing.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace glossweave {
namespace {

// A new picture size moves and stretches the boxes, but font sizes, corner radii, icons and
// switches are plain pixels and would stay as they are.
constexpr double W = kGuidePictureWidth;
constexpr double H = kGuidePictureHeight;

// Horizontal values are fractions of the width, vertical ones of the height: (0.05, 0.27, 0.9,
// 0.002) starts at 40, 135 and is 720 by 1 pixels.
QRectF unit(double x, double y, double w, double h) {
  return QRectF(x * W, y * H, w * W, h * H);
}

QFont font(double pixels, bool bold = false) {
  QFont result(QStringLiteral("Noto Sans"));
  result.setPixelSize(static_cast<int>(pixels));
  result.setBold(bold);
  return result;
}

// Without a wrap flag the value stays on one line and is cut at the rectangle's edge, so a longer
// text needs a wider box.
void text(QPainter& painter, const QRectF& rect, const QString& value, double pixels, QColor color,
          bool bold = false, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
  painter.setFont(font(pixels, bold));
  painter.setPen(color);
  painter.drawText(rect, static_cast<int>(alignment), value);
}

void roundedBox(QPainter& painter, const QRectF& rect, QColor fill, QColor border, double radius = 10) {
  // A fully transparent border colour means no outline, as for the highlighted sidebar entry.
  painter.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, radius, radius);
}

void switchControl(QPainter& painter, QPointF topLeft, bool on) {
  const QRectF track(topLeft, QSizeF(46, 26));
  painter.setPen(Qt::NoPen);
  painter.setBrush(on ? QColor(53, 132, 228) : QColor(200, 200, 204));
  painter.drawRoundedRect(track, 13, 13);
  painter.setBrush(Qt::white);
  // The 22 pixel knob keeps 2 pixels from the track's end: for a track from 688 to 734 it starts
  // at 710 when on and at 690 when off.
  painter.drawEllipse(QRectF(on ? track.right() - 24 : track.left() + 2, track.top() + 2, 22, 22));
}

// Small circular icon with a letter, standing in for a settings panel's symbol.
void panelIcon(QPainter& painter, QPointF centre, QColor colour, const QString& letter) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(centre, 11, 11);
  text(painter, QRectF(centre.x() - 11, centre.y() - 11, 22, 22), letter, 12, Qt::white, true,
       Qt::AlignCenter);
}

// The window frame common to both pictures: title bar and background.
void windowFrame(QPainter& painter, const QString& title) {
  painter.fillRect(QRectF(0, 0, W, H), QColor(250, 250, 251));
  painter.fillRect(QRectF(0, 0, W, 0.11 * H), QColor(235, 235, 237));
  text(painter, QRectF(0, 0, W, 0.11 * H), title, 17, QColor(40, 40, 44), true, Qt::AlignCenter);
  // Window buttons on the right, as desktop title bars have them.
  for (int i = 0; i < 3; ++i) {
    // text() has left the title's colour as the pen, which would outline the buttons.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(214, 214, 218));
    painter.drawEllipse(QPointF(W - 24 - i * 30, 0.055 * H), 9, 9);
  }
}

}  // namespace

QImage drawBrandMark(int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and the corners outside the rounded square are not
  // painted, so they must be cleared first.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Everything below is in grid units; for 128 pixels the factor is 2, and the pen width grows
  // with it.
  painter.scale(pixels / 64.0, pixels / 64.0);
  QLinearGradient background(0, 0, 64, 64);
  background.setColorAt(0, QColor(46, 92, 210));
  background.setColorAt(1, QColor(92, 64, 200));
  painter.setPen(Qt::NoPen);
  painter.setBrush(background);
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  // Two circular arrows around a lightning bolt.
  QPen arrow(Qt::white, 4.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(arrow);
  painter.setBrush(Qt::NoBrush);
  const QRectF ring(14, 14, 36, 36);
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: one arc runs
  // from 30 to 150 degrees over the top, the other from 210 to 330 along the bottom, leaving gaps
  // at the sides.
  painter.drawArc(ring, 30 * 16, 120 * 16);
  painter.drawArc(ring, 210 * 16, 120 * 16);
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  // The head points right with its tip at the origin. The rotation acts on the points before the
  // translation does, so the head turns about its tip and the tip lands exactly on the given
  // point.
  auto head = [&](QPointF tip, double angle) {
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(-7, -5);
    path.lineTo(-7, 5);
    path.closeSubpath();
    QTransform transform;
    transform.translate(tip.x(), tip.y());
    transform.rotate(angle);
    painter.drawPath(transform.map(path));
  };
  // The tips sit where the arcs end: 150 degrees on the ring is about (16.4, 23). Positive angles
  // turn clockwise on screen, so 100 points down and -80 up.
  head(QPointF(16.5, 23.5), 100);
  head(QPointF(47.5, 40.5), -80);
  QPainterPath bolt;
  bolt.moveTo(35, 19);
  bolt.lineTo(26, 34);
  bolt.lineTo(32, 34);
  bolt.lineTo(29, 45);
  bolt.lineTo(39, 29);
  bolt.lineTo(33, 29);
  bolt.closeSubpath();
  painter.setBrush(QColor(255, 204, 51));
  painter.drawPath(bolt);
  return image;
}

QImage drawAccessibilityLocationPicture() {
  QImage image(kGuidePictureWidth, kGuidePictureHeight, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // Covers the whole image with opaque colour, which is why it needs no clearing beforehand.
  windowFrame(painter, QStringLiteral("Settings"));

  // Sidebar: a list of panels; "Accessibility" is the framed entry (x 0.011-0.291, y 0.149-0.313).
  painter.fillRect(QRectF(0, 0.11 * H, 0.30 * W, 0.89 * H), QColor(242, 242, 244));
  // The box lies 0.007 of the width and 0.008 of the height inside the framed area noted above; if
  // it moves, the guide's marker must move too.
  roundedBox(painter, unit(0.018, 0.157, 0.266, 0.148), QColor(222, 230, 246), QColor(0, 0, 0, 0), 8);
  panelIcon(painter, QPointF(0.05 * W, 0.231 * H), QColor(53, 132, 228), QStringLiteral("A"));
  text(painter, unit(0.085, 0.175, 0.2, 0.06), QStringLiteral("Accessibility"), 16, QColor(30, 30, 34), true);
  text(painter, unit(0.085, 0.232, 0.2, 0.05), QStringLiteral("Seeing, hearing, typing"), 12,
       QColor(90, 90, 96));
  const char* entries[] = {"Displays", "Sound", "Keyboard", "Mouse & Touchpad", "Privacy"};
  const QColor colours[] = {QColor(98, 160, 234), QColor(230, 97, 0), QColor(119, 118, 123),
                            QColor(46, 194, 126), QColor(145, 65, 172)};
  // The bound must match both arrays. Rows are 0.12 apart, so the last runs from 0.825 to 0.905;
  // the icon's centre is 0.04 down, half the row's height.
  for (int i = 0; i < 5; ++i) {
    const double y = 0.345 + i * 0.12;
    panelIcon(painter, QPointF(0.05 * W, (y + 0.04) * H), colours[i], QString(QChar(entries[i][0])));
    text(painter, unit(0.085, y, 0.2, 0.08), QString::fromLatin1(entries[i]), 15, QColor(50, 50, 54));
  }

  // Panel: the headline, two groups, then "Assistive Technologies" (x 0.334-0.99, y 0.564-0.779).
  text(painter, unit(0.34, 0.13, 0.6, 0.08), QStringLiteral("Accessibility"), 22, QColor(30, 30, 34), true);
  roundedBox(painter, unit(0.34, 0.23, 0.64, 0.13), Qt::white, QColor(220, 220, 224));
  text(painter, unit(0.37, 0.23, 0.5, 0.13), QStringLiteral("Seeing"), 15, QColor(50, 50, 54));
  text(painter, unit(0.80, 0.23, 0.16, 0.13), QStringLiteral("›"), 22, QColor(120, 120, 126), false,
       Qt::AlignRight | Qt::AlignVCenter);
  roundedBox(painter, unit(0.34, 0.39, 0.64, 0.13), Qt::white, QColor(220, 220, 224));
  text(painter, unit(0.37, 0.39, 0.5, 0.13), QStringLiteral("Hearing"), 15, QColor(50, 50, 54));
  text(painter, unit(0.80, 0.39, 0.16, 0.13), QStringLiteral("›"), 22, QColor(120, 120, 126), false,
       Qt::AlignRight | Qt::AlignVCenter);
  // Taller than the other groups because it holds two lines of text.
  roundedBox(painter, unit(0.342, 0.574, 0.64, 0.195), Qt::white, QColor(220, 220, 224));
  text(painter, unit(0.37, 0.585, 0.45, 0.08), QStringLiteral("Assistive Technologies"), 16,
       QColor(30, 30, 34), true);
  text(painter, unit(0.37, 0.66, 0.45, 0.08), QStringLiteral("Let applications read the screen"), 13,
       QColor(90, 90, 96));
  text(painter, unit(0.80, 0.574, 0.16, 0.195), QStringLiteral("›"), 22, QColor(120, 120, 126), false,
       Qt::AlignRight | Qt::AlignVCenter);
  roundedBox(painter, unit(0.34, 0.82, 0.64, 0.13), Qt::white, QColor(220, 220, 224));
  text(painter, unit(0.37, 0.82, 0.5, 0.13), QStringLiteral("Typing"), 15, QColor(50, 50, 54));
  return image;
}

QImage drawAccessibilityGuidePicture() {
  QImage image(kGuidePictureWidth, kGuidePictureHeight, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.fillRect(QRectF(0, 0, W, H), QColor(250, 250, 251));

  // Upper half: the switch that turns assistive technologies on (x 0.006-0.992, y 0.02-0.51).
  roundedBox(painter, unit(0.016, 0.035, 0.966, 0.46), Qt::white, QColor(220, 220, 224), 12);
  text(painter, unit(0.05, 0.06, 0.8, 0.1), QStringLiteral("Assistive Technologies"), 22, QColor(30, 30, 34),
       true);
  text(painter, unit(0.05, 0.16, 0.85, 0.08),
       QStringLiteral("Screen readers, magnifiers and translators read the text of applications."), 14,
       QColor(90, 90, 96));
  painter.fillRect(unit(0.05, 0.27, 0.9, 0.002), QColor(230, 230, 234));
  text(painter, unit(0.05, 0.31, 0.7, 0.12), QStringLiteral("Enable assistive technologies"), 17,
       QColor(40, 40, 44));
  switchControl(painter, QPointF(0.86 * W, 0.338 * H), true);

  // Lower half: the side toolbar whose button opens the other options (x 0.003-0.051, y 0.558-0.844).
  roundedBox(painter, unit(0.008, 0.566, 0.038, 0.27), QColor(236, 236, 240), QColor(214, 214, 220), 6);
  const char* symbols[] = {"+", "⋯", "?"};
  for (int i = 0; i < 3; ++i) {
    // One of the symbols lies outside Latin-1, so these strings are read as UTF-8.
    text(painter, unit(0.008, 0.58 + i * 0.085, 0.038, 0.07), QString::fromUtf8(symbols[i]), 18,
         QColor(60, 60, 66), true, Qt::AlignCenter);
  }
  roundedBox(painter, unit(0.08, 0.566, 0.9, 0.27), Qt::white, QColor(220, 220, 224), 12);
  const char* rows[] = {"Screen Reader", "Zoom", "Visual Alerts"};
  for (int i = 0; i < 3; ++i) {
    const double y = 0.575 + i * 0.085;
    text(painter, unit(0.11, y, 0.6, 0.08), QString::fromLatin1(rows[i]), 15, QColor(50, 50, 54));
    // The switch is 26 pixels high, so an offset of 7.5 pixels nearly centres it in the 40 pixel
    // row.
    switchControl(painter, QPointF(0.86 * W, (y + 0.015) * H), false);
  }
  text(painter, unit(0.08, 0.87, 0.9, 0.1),
       QStringLiteral("Changes apply to applications started afterwards."), 13, QColor(110, 110, 116), false,
       Qt::AlignCenter);
  return image;
}

}  // namespace glossweave
