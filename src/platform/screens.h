#pragma once

// Screens and menu tracking.
//
// Coordinates are global screen coordinates with y growing DOWN from the top of the desktop (as on
// X11); a screen's menu-bar strip is at its top, at small y.

#include <functional>
#include <vector>

#include "platform/registration.h"

namespace glossweave {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double maxX() const { return x + width; }
  double minY() const { return y; }
  double maxY() const { return y + height; }
};

struct Screen {
  Rect frame;
  Rect visibleFrame;  // without the panels and bars at the edges
};

class Screens {
 public:
  virtual ~Screens() = default;

  virtual std::vector<Screen> screens() = 0;
  // The thickness of the status (tray) bar.
  virtual double statusBarThickness() = 0;
  // Called on the main executor with true when one of this application's menus begins tracking,
  // false when one ends.
  virtual PlatformRegistration observeMenuTracking(std::function<void(bool began)> handler) = 0;
};

}  // namespace glossweave
