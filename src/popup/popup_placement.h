#pragma once

#include "session/popup_values.h"
#include "widgets/display_geometry.h"

namespace glossweave {

// The popup panel's frame next to the tray icon for a wanted content height.
//
// The panel hangs 6 pixels below an icon in the upper half of its screen (a top panel) and stands
// 6 pixels above an icon in the lower half (a bottom panel, common on Linux desktops); either way it
// stays inside the visible frame inset by up to 8 pixels, is at most 340 wide and 340 high, and is
// centred on the icon horizontally.
struct PopupPlacement {
  static constexpr double kWidth = 340;
  static constexpr double kMaximumHeight = 340;

  PopupAnchor anchor;

  Rect frame(double contentHeight) const;

  friend bool operator==(const PopupPlacement&, const PopupPlacement&) = default;
};

}  // namespace glossweave
