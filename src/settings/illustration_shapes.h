#pragma once

// The small drawn pieces of the help illustrations: the mouse with one lit button, the arrow pointer
// and the text I-beam, as paths made from fractions of the rectangle they fill.

#include <QPainterPath>
#include <QRectF>

namespace glossweave {

enum class MouseButtonSide { left, right };

// The lit button: the upper 45 % of the left or right half.
QPainterPath mouseHalfPath(MouseButtonSide button, const QRectF& rect);
// The edge between the buttons and the body (at 45 % of the height, 0.8 points in from each side) and
// the edge between the two buttons (0.8 points down from the top to the first edge).
QPainterPath mouseDividersPath(const QRectF& rect);
// The arrow pointer, a closed seven-point polygon.
QPainterPath arrowPointerPath(const QRectF& rect);
// The I-beam: top bar, stem, bottom bar.
QPainterPath iBeamPath(const QRectF& rect);

}  // namespace glossweave
