/*
 * Paints the popup's symbols as vector shapes and a fixed-size button that shows one. Each
 * coordinate is a fraction of a square box centred in the caller's rectangle, so a shape scales as
 * a whole. At each paint SymbolButton works out a colour from its palette and its enabled and
 * pressed state, then hands it to drawPopupSymbol with a centred rectangle.
 */
#include "widgets/popup_symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace glossweave {

void drawPopupSymbol(QPainter& painter, PopupSymbol symbol, const QRectF& rect, const QColor& color) {
  // The restore at the end gives the caller back its own pen, brush and render hints, so a case
  // must leave by break and not by return.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(rect.width(), rect.height());
  const QRectF box(rect.center().x() - s / 2, rect.center().y() - s / 2, s, s);
  // Maps fractions to painter coordinates, y downwards: in a 20-pixel box at(0.5, 0.28) lies 10
  // right of and 5.6 below the top left corner.
  auto at = [&](double fx, double fy) { return QPointF(box.x() + fx * s, box.y() + fy * s); };
  // The floor keeps small symbols from thinning out: a side of 20 gives a 2.4 stroke, a side of 8
  // gives 1.2 instead of 0.96.
  QPen pen(color, std::max(1.2, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  switch (symbol) {
    case PopupSymbol::xmark:
      painter.drawLine(at(0.22, 0.22), at(0.78, 0.78));
      painter.drawLine(at(0.78, 0.22), at(0.22, 0.78));
      break;
    case PopupSymbol::stopFill:
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawRoundedRect(QRectF(at(0.2, 0.2), at(0.8, 0.8)), s * 0.1, s * 0.1);
      break;
    case PopupSymbol::arrowClockwise: {
      const QRectF circle(at(0.18, 0.18), at(0.82, 0.82));
      // Qt takes sixteenths of a degree, counter-clockwise from three o'clock: the arc starts at
      // 100 degrees and ends at 390, that is 30, which leaves a gap at the upper right for the
      // arrow head.
      painter.drawArc(circle, 100 * 16, 290 * 16);
      QPainterPath head;
      head.moveTo(at(0.38, 0.02));
      head.lineTo(at(0.6, 0.18));
      head.lineTo(at(0.38, 0.34));
      painter.drawPath(head);
      break;
    }
    case PopupSymbol::docOnDoc:
      // The painter holds its own copy of the pen, so the thinner width takes effect only once the
      // pen is set again.
      pen.setWidthF(std::max(1.0, s * 0.09));
      painter.setPen(pen);
      painter.drawRoundedRect(QRectF(at(0.34, 0.3), at(0.86, 0.92)), s * 0.1, s * 0.1);
      painter.drawPolyline(QPolygonF({at(0.16, 0.7), at(0.16, 0.08), at(0.66, 0.08)}));
      break;
    case PopupSymbol::checkmark:
      painter.drawPolyline(QPolygonF({at(0.16, 0.54), at(0.4, 0.78), at(0.86, 0.24)}));
      break;
    case PopupSymbol::arrowUpCircleFill: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawEllipse(box.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
      QPen arrow(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      painter.setPen(arrow);
      painter.drawLine(at(0.5, 0.74), at(0.5, 0.28));
      painter.drawPolyline(QPolygonF({at(0.31, 0.46), at(0.5, 0.27), at(0.69, 0.46)}));
      break;
    }
    case PopupSymbol::chevronForward:
      painter.drawPolyline(QPolygonF({at(0.36, 0.18), at(0.66, 0.5), at(0.36, 0.82)}));
      break;
    case PopupSymbol::arrowForward:
      painter.drawLine(at(0.16, 0.5), at(0.82, 0.5));
      painter.drawPolyline(QPolygonF({at(0.56, 0.24), at(0.84, 0.5), at(0.56, 0.76)}));
      break;
  }
  painter.restore();
}

SymbolButton::SymbolButton(PopupSymbol symbol, int symbolSize, int boxSize, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), symbolSize_(symbolSize), box_(boxSize) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(box_, box_);
}

void SymbolButton::setSymbol(PopupSymbol symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor color = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
  // The filled disc stays opaque under its white arrow; the line symbols are softened instead.
  if (symbol_ != PopupSymbol::arrowUpCircleFill) color.setAlphaF(isEnabled() ? 0.75f : 0.3f);
  if (symbol_ == PopupSymbol::arrowUpCircleFill)
    color = isEnabled() ? palette().color(QPalette::Highlight)
                        : palette().color(QPalette::Disabled, QPalette::WindowText);
  if (isDown()) color = color.darker(130);
  const QRectF r = rect();
  // Centred on the QRectF because the integer QRect::center() rounds: a 24-pixel button has its
  // centre at 12, not 11, so a 12-pixel symbol starts at 6.
  const QRectF symbolRect(r.center().x() - symbolSize_ / 2.0, r.center().y() - symbolSize_ / 2.0, symbolSize_,
                          symbolSize_);
  drawPopupSymbol(painter, symbol_, symbolRect, color);
}

}  // namespace glossweave
