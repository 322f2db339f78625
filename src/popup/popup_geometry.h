#pragma once

// The geometry values of the popup: where it hangs and which display it hangs on.
//
// Rectangles are global screen coordinates in logical pixels with y growing DOWN (as on X11 and in
// Qt), the platform layer's `Rect`.

#include "platform/screens.h"

namespace glossweave {

inline bool sameRect(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Whether the rectangle holds the point: minimum edges included, maximum edges excluded.
inline bool rectContains(const Rect& rect, Point point) {
  return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
}

// Where the popup hangs: the tray icon's rectangle (or a rectangle in the panel strip under the
// pointer) and the visible frame of the screen that holds it.
struct PopupAnchor {
  Rect buttonFrame;
  Rect visibleFrame;

  friend bool operator==(const PopupAnchor& a, const PopupAnchor& b) {
    return sameRect(a.buttonFrame, b.buttonFrame) && sameRect(a.visibleFrame, b.visibleFrame);
  }
};

// The frame and the visible frame (without panels and docks) of one display.
struct PopupDisplayBounds {
  Rect frame;
  Rect visibleFrame;

  friend bool operator==(const PopupDisplayBounds& a, const PopupDisplayBounds& b) {
    return sameRect(a.frame, b.frame) && sameRect(a.visibleFrame, b.visibleFrame);
  }
};

}  // namespace glossweave
