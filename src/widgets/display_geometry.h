#pragma once

// The displays the interface places its windows on. Rectangles are global screen coordinates in
// logical pixels with y growing DOWN (as on X11 and in Qt), the platform layer's `Rect`.

#include "platform/screens.h"

namespace glossweave {

inline bool sameRect(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Whether the rectangle holds the point: minimum edges included, maximum edges excluded.
inline bool rectContains(const Rect& rect, Point point) {
  return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
}

// The frame and the visible frame (without panels and docks) of one display.
struct DisplayBounds {
  Rect frame;
  Rect visibleFrame;

  friend bool operator==(const DisplayBounds& a, const DisplayBounds& b) {
    return sameRect(a.frame, b.frame) && sameRect(a.visibleFrame, b.visibleFrame);
  }
};

}  // namespace glossweave
