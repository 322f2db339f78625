#pragma once

// Where the accessibility bus is and whether it answers now, each asked within a bound. A D-Bus
// client connecting to a bus whose daemon is stopped or swamped (a login under load, a stalled
// daemon) waits for as long as its library's own time-outs, 25 s for libdbus: a question asked on
// the interface thread must not be that connection.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace glossweave::linux_desktop {

// The accessibility bus's address as an AT-SPI client finds it: AT_SPI_BUS_ADDRESS, then the
// root window's AT_SPI_BUS on `display` (X11's display name; none for $DISPLAY), then the session
// bus's org.a11y.Bus (asked within `bound`). Nothing when none names one.
std::optional<std::string> accessibilityBusAddress(const char* display, std::chrono::milliseconds bound);

// Whether the D-Bus server at `address` greets a new client by `deadline`: it answers the first line
// of the authentication, as it does at once while it runs. Only local sockets are asked
// ("unix:path=" and "unix:abstract=" entries, the first that connects); an address with none of them
// counts as answering, since nothing here can tell.
bool busGreetsBefore(std::string_view address, std::chrono::steady_clock::time_point deadline);

}  // namespace glossweave::linux_desktop
