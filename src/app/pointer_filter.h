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

// Whether input that X11 reports as another application's is the user's interaction there. A key
// goes to the active window, another application's, wherever the pointer rests: after a click on the
// tray icon the pointer stays there while the user goes on typing and selecting in the editor. A mouse
// press lands under the pointer, so one on the tray icon or on the popup (`underOwnWindow`) is ours.
inline bool countsAsExternalInteraction(InputEventType input, bool underOwnWindow) {
  return input == InputEventType::keyDown || !underOwnWindow;
}

}  // namespace glossweave
