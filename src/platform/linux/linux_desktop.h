#pragma once

// The real Linux desktop behind the platform interfaces: an X11 session with AT-SPI accessibility.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "platform/platform.h"

namespace glossweave {

namespace linux_desktop {
class X11Desktop;
class HelperAccessibility;
}  // namespace linux_desktop

class LinuxDesktop {
 public:
  // Connects to the X11 display (DISPLAY when `displayName` is empty) and starts the accessibility
  // helper, the process of ours that runs libatspi (`accessibilityHelper` names its program; by
  // default the one beside this program). Fails with a message a user can act on when there is no
  // X11 session (a Wayland session without X, or no display at all). Handlers of monitors and
  // observers run on `main`, which must outlive the desktop. Nothing of the program's own needs
  // GLib's default main context left alone: the interface may run it, and GTK may be loaded.
  static std::expected<std::unique_ptr<LinuxDesktop>, std::string> connect(
      Executor& main, const std::string& displayName = {}, const std::string& accessibilityHelper = {});
  ~LinuxDesktop();
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  Platform platform();

  // Why accessibility is off for a reason other than the desktop's switch (the accessibility bus
  // cannot be reached, the helper cannot run): a localisation key, or nothing.
  std::optional<std::string> accessibilityProblem() const;
  // Whether the desktop's accessibility switch is on; the first time it is asked and waited for.
  bool accessibilitySwitchOn() const;
  // Waits until the accessibility helper first said how it started (at most 5 s from its start; never
  // on the interface thread): whether accessibility can be used.
  bool awaitAccessibility() const;
  // The switch, then awaitAccessibility(), as a callable for a worker: it shares what it reads with the
  // desktop instead of pointing at it, so a quit may destroy the desktop while it still waits.
  std::function<bool()> accessibilityCheck() const;
  // The program is ending (its main loop ended): the accessibility helper is not started again.
  void programEnding();
  // The accessibility helper's process now; 0 while none runs.
  int accessibilityHelperProcess() const;

  // Reports that one of this application's own menus began or ended tracking; the interface
  // toolkit calls it, since X11 does not tell.
  void notifyMenuTracking(bool began);

 private:
  LinuxDesktop(std::unique_ptr<linux_desktop::X11Desktop> x11,
               std::unique_ptr<linux_desktop::HelperAccessibility> accessibility);
  std::unique_ptr<linux_desktop::X11Desktop> x11_;
  std::unique_ptr<linux_desktop::HelperAccessibility> accessibility_;
};

}  // namespace glossweave
