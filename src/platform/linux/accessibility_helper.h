#pragma once

// The accessibility helper: a small process of the program's own that runs libatspi on its own GLib
// loop and answers the program's accessibility calls over a socket (see accessibility_wire.h).
//
// libatspi serves its connections on GLib's default main context, which in the program also belongs
// to whatever else uses GLib there (Qt's GLib event dispatcher, Qt's GTK platform theme and GTK
// itself). In a process of its own nothing else runs that context, whatever the program loads, and a
// crash or hang of libatspi (or of an application it talks to) stays out of the program.

#include <cstdint>
#include <optional>

namespace glossweave::linux_desktop {

// The version of what the program and the helper say to each other. A package upgrade replaces the
// helper's file under a running program, whose next helper is then the new one: the program names
// its version when it starts a helper, and the helper names its own in its first message. Raise it
// with every change of the frames or their fields.
constexpr std::uint32_t kHelperProtocolVersion = 4;

// The status the helper reports first, followed by its kHelperProtocolVersion.
enum class HelperStatus : unsigned char {
  running = 0,              // libatspi started on the accessibility bus
  busUnavailable = 1,       // the accessibility bus cannot be reached
  defaultContextTaken = 2,  // another loop in the helper runs GLib's default context (not expected)
  noDisplay = 3,            // the helper could not open the X11 display
  versionMismatch = 4,      // the program speaks another version (or named none): nothing is served
  // Alive, still connecting to the accessibility bus, which has not answered yet; said before the
  // status it then reaches.
  waitingForBus = 5,
};

// Serves the program on `fd` until the program closes it, then ends the process. Never returns.
// `programVersion` is the version the program named (nothing from a program too old to name one).
[[noreturn]] void runAccessibilityHelper(int fd, std::optional<std::uint32_t> programVersion);

}  // namespace glossweave::linux_desktop
