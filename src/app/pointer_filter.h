#pragma once

// Which mouse presses count as "outside the popup" for the session: every press in another
// application, and this application's own presses except those on the popup panel, on the tray
// icon's window, or while one of its menus is open.

#include <cstdint>
#include <optional>

#include "selection/selection_interaction_monitor.h"

namespace glossweave {

inline bool forwardsPointerPress(const PointerInteraction& press, std::optional<std::int64_t> popupWindow,
                                 std::optional<std::int64_t> statusButtonWindow) {
  if (press.isExternal) return true;
  if (press.isTrackingMenu) return false;
  if (popupWindow && press.windowNumber == *popupWindow) return false;
  if (statusButtonWindow && press.windowNumber == *statusButtonWindow) return false;
  return true;
}

}  // namespace glossweave
