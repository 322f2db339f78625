#pragma once

// The real Linux desktop behind the platform interfaces: an X11 session with AT-SPI accessibility.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "platform/platform.h"

namespace glossweave {

namespace linux_desktop {
class X11Desktop;
class AtspiAccessibility;
}  // namespace linux_desktop

class LinuxDesktop {
 public:
  // Connects to the X11 display (DISPLAY when `displayName` is empty) and starts the accessibility
  // thread. Fails with a message a user can act on when there is no X11 session (a Wayland
  // session without X, or no display at all). Handlers of monitors and observers run on `main`,
  // which must outlive the desktop.
  // The accessibility thread owns and runs GLib's default main context: the interface loop must not
  // run it. `otherGLibLoop` names a loop of the process that does (the interface toolkit's, when it
  // runs on GLib): accessibility is then off, as it is when another thread owns the context already.
  static std::expected<std::unique_ptr<LinuxDesktop>, std::string> connect(
      Executor& main, const std::string& displayName = {},
      const std::optional<std::string>& otherGLibLoop = std::nullopt);
  ~LinuxDesktop();
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  Platform platform();

  // Whether accessibility is off because another loop runs GLib's default main context.
  bool accessibilityContextConflict() const;

  // Reports that one of this application's own menus began or ended tracking; the interface
  // toolkit calls it, since X11 does not tell.
  void notifyMenuTracking(bool began);

 private:
  LinuxDesktop(std::unique_ptr<linux_desktop::X11Desktop> x11,
               std::unique_ptr<linux_desktop::AtspiAccessibility> accessibility);
  std::unique_ptr<linux_desktop::X11Desktop> x11_;
  std::unique_ptr<linux_desktop::AtspiAccessibility> accessibility_;
};

}  // namespace glossweave
