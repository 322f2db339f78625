/*
 * Builds the small shapes of the help pictures as painter paths and paints nothing itself.
 * Positions are mostly fractions of the caller's rectangle, so a shape stretches with it; only the
 * inset of the mouse's dividing lines is a fixed length.
 */
#include "settings/illustration_shapes.h"

#include <QPolygonF>

namespace glossweave {
namespace {

// Maps a fraction of each side to a point: 0.5, 0.5 is the centre wherever the rectangle lies.
QPointF at(const QRectF& rect, double x, double y) {
  return QPointF(rect.x() + x * rect.width(), rect.y() + y * rect.height());
}

}  // namespace

QPainterPath mouseHalfPath(MouseButtonSide button, const QRectF& rect) {
  QPainterPath path;
  // For a rectangle 20 wide and 30 high at the origin, the right button starts at x 10 and
  // measures 10 by 13.5.
  const double x = button == MouseButtonSide::left ? 0 : 0.5 * rect.width();
  path.addRect(QRectF(rect.x() + x, rect.y(), 0.5 * rect.width(), 0.45 * rect.height()));
  return path;
}

QPainterPath mouseDividersPath(const QRectF& rect) {
  constexpr double kInset = 0.8;
  const double divider = rect.y() + 0.45 * rect.height();
  QPainterPath path;
  path.moveTo(rect.x() + kInset, divider);
  path.lineTo(rect.right() - kInset, divider);
  path.moveTo(rect.x() + 0.5 * rect.width(), rect.y() + kInset);
  path.lineTo(rect.x() + 0.5 * rect.width(), divider);
  return path;
}

QPainterPath arrowPointerPath(const QRectF& rect) {
  QPainterPath path;
  path.addPolygon(
      QPolygonF({at(rect, 0.10, 0.06), at(rect, 0.10, 0.84), at(rect, 0.36, 0.64), at(rect, 0.56, 0.94),
                 at(rect, 0.70, 0.86), at(rect, 0.50, 0.57), at(rect, 0.84, 0.57)}));
  path.closeSubpath();
  return path;
}

QPainterPath iBeamPath(const QRectF& rect) {
  QPainterPath path;
  path.moveTo(at(rect, 0.15, 0.10));
  path.lineTo(at(rect, 0.85, 0.10));
  path.moveTo(at(rect, 0.50, 0.10));
  path.lineTo(at(rect, 0.50, 0.90));
  path.moveTo(at(rect, 0.15, 0.90));
  path.lineTo(at(rect, 0.85, 0.90));
  return path;
}

}  // namespace glossweave
