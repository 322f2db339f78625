#pragma once

// Which mouse presses count as "outside the popup" for the session: every press in another
// application, and this application's own presses except those on the popup panel, on the tray
// icon's window, or while one of its menus is open.
//
// On X11 a press counts as this application's only while one of its windows is active, so a press
// on the tray icon or on a popup shown without activation arrives as another application's:
// `underOwnWindow` (the pointer lies on the tray icon or on the visible popup) keeps those out too.

#include <cstdint>
#include <optional>

#include "selection/selection_interaction_monitor.h"

namespace glossweave {

inline bool forwardsPointerPress(const PointerInteraction& press, std::optional<std::int64_t> popupWindow,
                                 std::optional<std::int64_t> statusButtonWindow,
                                 bool underOwnWindow = false) {
  if (underOwnWindow) return false;
  if (press.isExternal) return true;
  if (press.isTrackingMenu) return false;
  if (popupWindow && press.windowNumber == *popupWindow) return false;
  if (statusButtonWindow && press.windowNumber == *statusButtonWindow) return false;
  return true;
}

}  // namespace glossweave
