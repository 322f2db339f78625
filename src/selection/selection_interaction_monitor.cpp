/*
 * Feeds input from other applications and from this one into a single handler, which reports
 * presses and remembers whether the last one fell in the menu bar. A separate observer counts open
 * menus, and that count goes out with each pointer report. Stopping drops the registrations and
 * resets both pieces of state.
 */
#include "selection/selection_interaction_monitor.h"

#include <algorithm>

#include "selection/copy_source_access.h"

namespace glossweave {

void SelectionInteractionMonitor::start() {
  if (globalMonitor_) return;
  if (!menuObserver_) {
    menuObserver_ = screens_.observeMenuTracking(guard_.wrap([this](bool began) {
      // Clamped at zero: an end whose beginning was not counted would otherwise leave -1 and hide
      // the next open menu.
      trackingMenus_ = began ? trackingMenus_ + 1 : std::max(0, trackingMenus_ - 1);
    }));
  }
  globalMonitor_ = input_.addGlobalMonitor(
      eventMask, guard_.wrap([this](const InputEvent& event) { receive(event, true); }));
  if (localMonitor_) return;
  localMonitor_ = input_.addLocalMonitor(
      eventMask, guard_.wrap([this](const InputEvent& event) { receive(event, false); }));
}

void SelectionInteractionMonitor::stop() {
  globalMonitor_.reset();
  localMonitor_.reset();
  lastPressWasMenuBar_ = false;
  menuObserver_.reset();
  trackingMenus_ = 0;
}

bool SelectionInteractionMonitor::isInMenuBar(Point point) {
  const double thickness = screens_.statusBarThickness();
  for (const Screen& screen : screens_.screens()) {
    // The strip at the top: at least the bar's thickness, more where the visible area starts lower.
    const double strip = std::max(thickness, screen.visibleFrame.minY() - screen.frame.minY());
    // With a frame top of 0, a visible top of 30 and a thickness of 24, the strip is 30: y = 30 is
    // inside, 31 is not. The right edge is exclusive, so side-by-side screens do not both claim
    // it.
    if (screen.frame.minX() <= point.x && point.x < screen.frame.maxX() && screen.frame.minY() <= point.y &&
        point.y <= screen.frame.minY() + strip)
      return true;
  }
  return false;
}

bool SelectionInteractionMonitor::isMenuBarInteraction() {
  return isInMenuBar(input_.mouseLocation()) && (input_.pressedMouseButtons() != 0 || lastPressWasMenuBar_);
}

void SelectionInteractionMonitor::receive(const InputEvent& event, bool external) {
  const bool isMousePress = event.type != InputEventType::keyDown;
  // Reported before the checks below, so presses in the menu bar or carrying the own-event marker
  // arrive here too.
  if (isMousePress && onPointerDown)
    onPointerDown(PointerInteraction{external, event.windowNumber, trackingMenus_ > 0 || event.inOwnMenu,
                                     event.timestamp});
  const bool inMenuBar = isInMenuBar(input_.mouseLocation());
  // This application's own keystrokes are never the user's interaction.
  if (event.sourceUserData && *event.sourceUserData == ownEventMarker) return;
  // A key press falls through even with the pointer in the strip, and so clears the flag.
  if (isMousePress && inMenuBar) {
    lastPressWasMenuBar_ = true;
    return;
  }
  lastPressWasMenuBar_ = false;
  if (external && onExternalInteraction) onExternalInteraction(event.type);
}

}  // namespace glossweave
