#pragma once

// The anchor of a click on the tray icon, and the icon frame shown for a readiness.

#include <optional>
#include <span>

#include "session/popup_values.h"
#include "widgets/display_geometry.h"

namespace glossweave {

// The tray icon's own rectangle and the screen it lies on, when the tray reports them.
struct StatusButtonPlacement {
  Rect buttonFrame;
  DisplayBounds screen;
};

// Where the popup hangs for a click with the pointer at `mouse`:
// - on the icon's screen when that screen holds the pointer: the icon's rectangle;
// - otherwise on the first screen (in the system's order) holding the pointer: a rectangle 26 wide,
//   centred on the pointer and kept inside the visible frame horizontally, in that screen's panel
//   strip (the strip at the bottom when the pointer is in it, else the strip at the top), at least 22
//   high;
// - when no screen holds the pointer: the icon's rectangle, if the tray reported one.
// Trays that report no geometry leave the pointer at the click as the only anchor.
std::optional<PopupAnchor> popupAnchorForClick(const std::optional<StatusButtonPlacement>& button,
                                               Point mouse, std::span<const DisplayBounds> screens);

// The icon has 13 frames: readiness 0 is frame 0, readiness 1 frame 12, rounded half away from zero.
inline constexpr int kStatusIconFrameCount = 13;
int statusIconFrameIndex(double readiness);

}  // namespace glossweave
