/*
 * Draws a rotating three-quarter arc whose angle a timer advances only while the widget is shown
 * and motion is not reduced.
 */
#include "popup/busy_indicator.h"

#include <QPainter>

namespace glossweave {

BusyIndicator::BusyIndicator(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size_, size_);
  timer_.setInterval(50);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

// Restarts only a visible indicator; a hidden one waits for showEvent, which checks the flag
// again.
void BusyIndicator::setReducedMotion(bool reduced) {
  reducedMotion_ = reduced;
  if (reduced)
    timer_.stop();
  else if (isVisible())
    timer_.start();
}

void BusyIndicator::showEvent(QShowEvent*) {
  if (!reducedMotion_) timer_.start();
}

void BusyIndicator::hideEvent(QHideEvent*) {
  timer_.stop();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor color = palette().color(QPalette::WindowText);
  color.setAlphaF(0.6f);
  // Size 14 gives a pen of 2; below 10.5 the minimum of 1.5 applies.
  const double pen = std::max(1.5, size_ / 7.0);
  painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
  const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  // Qt counts arcs in sixteenths of a degree, counter-clockwise, so the negated angle turns it
  // clockwise.
  painter.drawArc(box, -angle_ * 16, 270 * 16);
}

}  // namespace glossweave
