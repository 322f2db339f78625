/*
 * Builds the glyph's paths in design units and paints them at any size. drawStatusIcon maps the
 * design space onto the rectangle with one transform, strokes the arrows, then adds a second scale
 * for the bolt, whose fill and two outlines fade in or out with readiness. The arrow and bolt
 * paths it uses are built on first use and shared from then on.
 */
#include "widgets/brand_mark.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace glossweave {

namespace {
constexpr double kCentreX = 10;
constexpr double kCentreY = 9;
constexpr double kRadius = 7.1;

// Degrees run counter-clockwise from the right because y points up: 90 gives the top of the
// circle, (10, 16.1).
QPointF onCircle(double degrees) {
  const double radians = degrees * std::numbers::pi / 180;
  return {kCentreX + kRadius * std::cos(radians), kCentreY + kRadius * std::sin(radians)};
}

QPointF direction(double degrees) {
  const double radians = degrees * std::numbers::pi / 180;
  return {std::cos(radians), std::sin(radians)};
}

// A clockwise arc (angle decreasing) from `from` to `to` degrees as fine line segments.
void addClockwiseArc(QPainterPath& path, double from, double to) {
  path.moveTo(onCircle(from));
  constexpr int kSteps = 48;
  // The last step lands exactly on `to`. From 174 to 38 is 136 degrees, so each segment spans
  // about 2.8.
  for (int step = 1; step <= kSteps; ++step) path.lineTo(onCircle(from + (to - from) * step / kSteps));
}

void addHead(QPainterPath& path, QPointF tip, double wingLength, double firstAngle, double secondAngle) {
  path.moveTo(tip + wingLength * direction(firstAngle));
  path.lineTo(tip);
  path.lineTo(tip + wingLength * direction(secondAngle));
}
}  // namespace

// The second arrow is the first turned by 180 degrees (174 to 354, 38 to 218, 173 to 353, 94 to
// 274), so a changed angle must change in both. At 38 degrees a clockwise arc arrives from
// direction 128, and the wings at 173 and 94 lie on either side of that.
QPainterPath BrandMark::cycleArrowsPath(double wingLength) {
  QPainterPath path;
  addClockwiseArc(path, 174, 38);
  addHead(path, onCircle(38), wingLength, 173, 94);
  addClockwiseArc(path, 354, 218);
  addHead(path, onCircle(218), wingLength, 353, 274);
  return path;
}

const QPainterPath& BrandMark::statusArrowsPath() {
  static const QPainterPath path = cycleArrowsPath(2.65);
  return path;
}

const QPainterPath& BrandMark::sharedBoltPath() {
  static const QPainterPath path = [] {
    QPainterPath bolt;
    bolt.moveTo(11.25, 14.35);
    bolt.lineTo(6.95, 8.65);
    bolt.lineTo(9.85, 8.65);
    bolt.lineTo(8.75, 3.65);
    bolt.lineTo(13.05, 9.35);
    bolt.lineTo(10.15, 9.35);
    bolt.closeSubpath();
    return bolt;
  }();
  return path;
}

void BrandMark::drawStatusIcon(QPainter* painter, const QRectF& rect, double readiness,
                               const QColor& foreground, const QColor& accent) {
  if (painter == nullptr || !painter->isActive()) return;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Design space has y upward: flip about the rectangle's bottom edge.
  painter->translate(rect.x(), rect.y() + rect.height());
  // The negative factor turns y upward. Pen widths scale too: in a 40 by 36 rectangle the 1.45
  // stroke is 2.9 wide.
  painter->scale(rect.width() / 20, -rect.height() / 18);
  // NaN would pass through std::clamp unchanged, so it is made 0 first.
  const double r = std::clamp(std::isnan(readiness) ? 0.0 : readiness, 0.0, 1.0);

  QColor arrows = foreground;
  arrows.setAlphaF(static_cast<float>(0.86 + 0.14 * r));
  QPen pen(arrows, 1.45, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter->strokePath(statusArrowsPath(), pen);

  painter->save();
  // Moving the centre to the origin and back keeps (10, 9) fixed while the bolt grows.
  painter->translate(kCentreX, kCentreY);
  painter->scale(1 + 0.08 * r, 1 + 0.08 * r);
  painter->translate(-kCentreX, -kCentreY);
  QPainterPath bolt = sharedBoltPath();
  bolt.setFillRule(Qt::WindingFill);
  if (r > 0.001) {
    QColor fill = accent;
    fill.setAlphaF(static_cast<float>(r));
    painter->fillPath(bolt, fill);
  }
  // The foreground outline fades as the accent appears: 0.92 at readiness 0, 0.46 at 0.5, and not
  // drawn at 1.
  const double outline = (1 - r) * 0.92;
  if (outline > 0.001) {
    QColor edge = foreground;
    edge.setAlphaF(static_cast<float>(outline));
    painter->strokePath(bolt, QPen(edge, 1.15, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }
  if (r > 0.001) {
    QColor edge = accent;
    edge.setAlphaF(static_cast<float>(r));
    painter->strokePath(bolt, QPen(edge, 0.45, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }
  painter->restore();
  painter->restore();
}

}  // namespace glossweave
