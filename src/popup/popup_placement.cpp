#include "popup/popup_placement.h"

#include <algorithm>
#include <cmath>

namespace glossweave {

Rect PopupPlacement::frame(double contentHeight) const {
  const Rect& button = anchor.buttonFrame;
  const Rect& visible = anchor.visibleFrame;
  const double dx = std::min(visible.width * 0.25, 8.0);
  const double dy = std::min(visible.height * 0.25, 8.0);
  const Rect inset{visible.x + dx, visible.y + dy, visible.width - 2 * dx, visible.height - 2 * dy};

  const double width = std::min(std::max(inset.width, 1.0), kWidth);
  const double wanted = std::max(std::ceil(std::isfinite(contentHeight) ? contentHeight : 1.0), 1.0);
  const double x = std::min(inset.maxX() - width,
                            std::max(inset.minX(), std::floor(button.x + button.width * 0.5 - width * 0.5)));

  const bool standsAbove = button.y + button.height * 0.5 > visible.y + visible.height * 0.5;
  if (!standsAbove) {
    // The top edge sits 6 below the icon, never above the inset area, and leaves at least 1 pixel.
    const double edge = std::ceil(std::max(inset.minY(), button.maxY() + 6));
    const double top = std::min(inset.maxY() - 1, edge);
    const double height = std::min({wanted, kMaximumHeight, inset.maxY() - top});
    return Rect{x, top, width, height};
  }
  // Mirrored: the bottom edge sits 6 above the icon, never below the inset area.
  const double edge = std::floor(std::min(inset.maxY(), button.minY() - 6));
  const double bottom = std::max(inset.minY() + 1, edge);
  const double height = std::min({wanted, kMaximumHeight, bottom - inset.minY()});
  return Rect{x, bottom - height, width, height};
}

}  // namespace glossweave
