/*
 * Draws the brand glyph in colours chosen for the panel, either into a new image of fixed logical
 * size or through a caller's painter into a given rectangle. Both ways end in the same drawing
 * helper. The painter's way first maps the target to device pixels, fits a whole-pixel box there
 * and maps that box back.
 */
#include "popup/status_item_icon.h"

#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "widgets/brand_mark.h"

namespace glossweave {

namespace {
void drawIcon(QPainter* painter, const QRectF& rect, double readiness, bool darkPanel) {
  const QColor foreground = darkPanel ? QColor(Qt::white) : QColor::fromRgbF(0.08f, 0.09f, 0.11f, 1.0f);
  if (StatusItemIcon::isPlainOutline(readiness)) {
    BrandMark::drawStatusIcon(painter, rect, 0, foreground, foreground);
  } else {
    BrandMark::drawStatusIcon(
        painter, rect, readiness, foreground,
        darkPanel ? BrandMark::darkActiveBoltColor() : BrandMark::lightActiveBoltColor());
  }
}
}  // namespace

QImage StatusItemIcon::image(double readiness, bool darkPanel, double devicePixelRatio) {
  // Ratios below 1 count as 1; a ratio of 1.5 gives 30 by 27 pixels.
  const double ratio = std::max(devicePixelRatio, 1.0);
  QImage image(static_cast<int>(std::ceil(kWidth * ratio)), static_cast<int>(std::ceil(kHeight * ratio)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  // A new QImage holds uninitialised pixels, so it is cleared before the glyph is drawn over it.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  drawIcon(&painter, QRectF(0, 0, kWidth, kHeight), readiness, darkPanel);
  return image;
}

QRectF StatusItemIcon::glyphRect(const QRectF& target, double devicePixelRatio) {
  const double ratio = std::max(devicePixelRatio, 0.1);
  // The target in whole device pixels.
  const double left = std::round(target.x() * ratio);
  const double top = std::round(target.y() * ratio);
  const double width = std::round(target.width() * ratio);
  const double height = std::round(target.height() * ratio);
  if (width < 1 || height < 1) return {};
  // A 24 by 24 target gives height floor(19.6) = 19 and width round(21.1) = 21, placed at offset
  // 1, 2.
  double glyphHeight = std::max(1.0, std::floor(height * 18 / 22));
  double glyphWidth = std::round(glyphHeight * kWidth / kHeight);
  // In a narrow target the width decides: 10 by 22 first gives 20 by 18, then 10 by 9.
  if (glyphWidth > width) {
    glyphWidth = width;
    glyphHeight = std::max(1.0, std::round(glyphWidth * kHeight / kWidth));
  }
  const double x = left + std::floor((width - glyphWidth) / 2);
  const double y = top + std::floor((height - glyphHeight) / 2);
  return {x / ratio, y / ratio, glyphWidth / ratio, glyphHeight / ratio};
}

void StatusItemIcon::paint(QPainter* painter, const QRectF& target, double readiness, bool darkPanel) {
  if (painter == nullptr || !painter->isActive()) return;
  // Aligned in the device's pixels: through the painter's offset and device pixel ratio.
  const QTransform toDevice = painter->deviceTransform();
  // Under rotation, shear or a transform that can't be inverted there is no upright pixel box to
  // map back, so the box is fitted in the painter's own units.
  if (toDevice.type() > QTransform::TxScale || !toDevice.isInvertible()) {
    drawIcon(painter, glyphRect(target, 1), readiness, darkPanel);
    return;
  }
  const QRectF glyph = glyphRect(toDevice.mapRect(target), 1);
  drawIcon(painter, toDevice.inverted().mapRect(glyph), readiness, darkPanel);
}

}  // namespace glossweave
