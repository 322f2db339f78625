/*
 * Builds the Linux platform from two long-lived objects, the X11 side and the accessibility
 * helper's side, and hands both out through one Platform value. connect() is the way in: it opens
 * X11 first because the accessibility side is built on a reference to it. The remaining methods
 * forward to one of the two.
 */
#include "platform/linux/linux_desktop.h"

#include <cstdlib>

#include "platform/linux/helper_accessibility.h"
#include "platform/linux/x11_desktop.h"

namespace glossweave {

std::expected<std::unique_ptr<LinuxDesktop>, std::string> LinuxDesktop::connect(
    Executor& main, const std::string& displayName, const std::string& accessibilityHelper) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An explicit displayName skips this check. DISPLAY set to an empty string counts as no display,
  // just like an unset one.
  if (displayName.empty() && (display == nullptr || *display == '\0')) {
    if (wayland != nullptr && *wayland != '\0')
      return std::unexpected(
          "Selection capture needs an X11 session. This is a Wayland session without X11 (no DISPLAY).");
    return std::unexpected(
        "Selection capture needs an X11 session, and no X11 display is available (no DISPLAY).");
  }
  auto x11 = linux_desktop::X11Desktop::open(main, displayName);
  if (!x11) return std::unexpected("Selection capture needs an X11 session: " + x11.error() + ".");
  auto accessibility = std::make_unique<linux_desktop::HelperAccessibility>(**x11, accessibilityHelper);
  // Moving the pointer leaves the X11 object where it is, so the reference that the accessibility
  // side took above stays good.
  return std::unique_ptr<LinuxDesktop>(new LinuxDesktop(std::move(*x11), std::move(accessibility)));
}

LinuxDesktop::LinuxDesktop(std::unique_ptr<linux_desktop::X11Desktop> x11,
                           std::unique_ptr<linux_desktop::HelperAccessibility> accessibility)
    : x11_(std::move(x11)), accessibility_(std::move(accessibility)) {}

LinuxDesktop::~LinuxDesktop() {
  // The accessibility side uses the X11 side (the settings handler): it goes first.
  accessibility_.reset();
  x11_.reset();
}

Platform LinuxDesktop::platform() {
  return Platform{*accessibility_, *x11_, *x11_, *x11_, *x11_, *x11_};
}

std::optional<std::string> LinuxDesktop::accessibilityProblem() const {
  return accessibility_->problem();
}

// The wait has to come first: until the helper has said how it started, accessibility counts as
// off and the answer would be a premature false.
bool LinuxDesktop::awaitAccessibility() const {
  accessibility_->awaitStart();
  return accessibility_->isProcessTrusted();
}

std::function<bool()> LinuxDesktop::accessibilityCheck() const {
  return accessibility_->startCheck();
}

bool LinuxDesktop::accessibilitySwitchOn() const {
  return accessibility_->switchOn();
}

void LinuxDesktop::programEnding() {
  accessibility_->programEnding();
}

int LinuxDesktop::accessibilityHelperProcess() const {
  return accessibility_->helperProcess();
}

void LinuxDesktop::notifyMenuTracking(bool began) {
  x11_->notifyMenuTracking(began);
}

}  // namespace glossweave
