#pragma once

// What the desktop says about motion and transparency, and where its screens are. Each is a small
// port: the application uses the defaults below, tests and callers may override any of them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "popup/popup_geometry.h"

namespace glossweave {

struct DesktopSettings {
  // Animations switched off by the user (GTK's "gtk-enable-animations=false" in the desktop's
  // settings.ini). Read again when asked.
  std::function<bool()> reducedMotion;
  // Opaque surfaces instead of translucent ones. No common desktop setting exists: false by default.
  std::function<bool()> reducedTransparency;
  // Whether the tray sits on a dark panel (the icon's outline is then light). By default: whether the
  // desktop theme's window colour is dark.
  std::function<bool()> darkPanel;
  // The screens in the system's order, in logical pixels.
  std::function<std::vector<PopupDisplayBounds>()> screens;
  // The pointer's position.
  std::function<Point()> pointer;

  // The defaults, over Qt and the desktop's settings files.
  static DesktopSettings system();
};

// Reads "gtk-enable-animations" from a GTK settings.ini text; nothing when the key is absent.
std::optional<bool> gtkAnimationsEnabled(const std::string& settingsText);

}  // namespace glossweave
