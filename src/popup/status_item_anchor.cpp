/*
 * Turns a tray click into the rectangle and visible frame a popup is placed by, and a readiness
 * into an icon frame number, from the arguments alone.
 */
#include "popup/status_item_anchor.h"

#include <algorithm>
#include <cmath>

namespace glossweave {

std::optional<PopupAnchor> popupAnchorForClick(const std::optional<StatusButtonPlacement>& button,
                                               Point mouse, std::span<const DisplayBounds> screens) {
  if (button && rectContains(button->screen.frame, mouse))
    return PopupAnchor{button->buttonFrame, button->screen.visibleFrame};
  for (const DisplayBounds& screen : screens) {
    if (!rectContains(screen.frame, mouse)) continue;
    const Rect& f = screen.frame;
    const Rect& v = screen.visibleFrame;
    constexpr double kWidth = 26;
    // With a visible frame from 0 to 1920 and the pointer at 1915, x is min(1894, 1902) = 1894. On
    // a frame narrower than 26 the left edge wins.
    const double x =
        std::floor(std::min(std::max(v.minX(), v.maxX() - kWidth), std::max(v.minX(), mouse.x - 13)));
    const bool inBottomStrip = mouse.y >= v.maxY();
    const double height = std::max(inBottomStrip ? f.maxY() - v.maxY() : v.minY() - f.minY(), 22.0);
    const double y = inBottomStrip ? v.maxY() : v.minY() - height;
    return PopupAnchor{Rect{x, y, kWidth, height}, v};
  }
  if (button) return PopupAnchor{button->buttonFrame, button->screen.visibleFrame};
  return std::nullopt;
}

int statusIconFrameIndex(double readiness) {
  // NaN would pass through the clamp, and converting it to int is undefined.
  if (std::isnan(readiness)) return 0;
  const double index = std::round(readiness * (kStatusIconFrameCount - 1));
  return static_cast<int>(std::clamp(index, 0.0, double(kStatusIconFrameCount - 1)));
}

}  // namespace glossweave
