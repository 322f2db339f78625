#pragma once

// Watches the user's mouse and key presses: a key press or a click in another application counts as
// outside interaction; every mouse press is reported as a pointer press. It also remembers whether
// the last press landed in the menu-bar strip and counts this application's open menus.

#include <functional>
#include <optional>

#include "base/weak_guard.h"
#include "platform/input_state.h"
#include "platform/screens.h"

namespace glossweave {

struct PointerInteraction {
  bool isExternal = false;
  int windowNumber = 0;
  bool isTrackingMenu = false;
  double timestamp = 0;  // seconds since system start-up
};

// Main executor only.
class SelectionInteractionMonitor {
 public:
  // Left and right mouse down and key down.
  static constexpr std::uint64_t eventMask = 0x40A;

  SelectionInteractionMonitor(InputState& input, Screens& screens) : input_(input), screens_(screens) {}

  // Told the kind of input (a key or a mouse press) made in another application.
  std::function<void(InputEventType)> onExternalInteraction;
  std::function<void(PointerInteraction)> onPointerDown;

  void start();
  void stop();
  // Whether a global point lies in the menu-bar strip at the top of any screen.
  bool isInMenuBar(Point point);
  // The pointer is in the menu-bar strip and a button is held or the last press fell there.
  bool isMenuBarInteraction();
  bool lastPressWasMenuBar() const { return lastPressWasMenuBar_; }
  int trackingMenus() const { return trackingMenus_; }

 private:
  void receive(const InputEvent& event, bool external);

  InputState& input_;
  Screens& screens_;
  std::optional<PlatformRegistration> globalMonitor_;
  std::optional<PlatformRegistration> localMonitor_;
  bool lastPressWasMenuBar_ = false;
  int trackingMenus_ = 0;
  std::optional<PlatformRegistration> menuObserver_;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
