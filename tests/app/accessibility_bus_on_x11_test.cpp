// The real program when the accessibility bus cannot be used: one the root window names but that
// cannot be reached (as a bus of another user on the same display), and one that goes away while the
// program runs. Either way the program goes on with accessibility off and says so.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/program_on_x11.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None

namespace glossweave {
namespace {

using namespace std::chrono_literals;

class AccessibilityBusOnX11Test : public testing::ProgramOnX11 {
 protected:
  // Points the root window's accessibility bus address (where AT-SPI clients look for the bus) at
  // `address`.
  bool publishBusAddress(const std::string& address) {
    Display* display = XOpenDisplay(desktop.display().c_str());
    if (display == nullptr) return false;
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), XA_STRING,
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(address.data()),
                    static_cast<int>(address.size()));
    XSync(display, False);
    XCloseDisplay(display);
    return true;
  }

  // The process that runs the accessibility bus (its launcher, which ends the bus when it ends).
  pid_t busLauncher() { return processOf("--session", "org.a11y.Bus"); }

  // Whether `pid` has a connection to the accessibility bus.
  bool onTheAccessibilityBus(pid_t pid) {
    const std::string address =
        quoted(output({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                       "org.a11y.Bus.GetAddress"}));
    if (address.empty()) return false;
    std::istringstream names(busCall("--bus=" + address, "ListNames", {}));
    for (std::string line; std::getline(names, line);) {
      const std::string name = quoted(line);
      if (name.starts_with(':') && processOf("--bus=" + address, name) == pid) return true;
    }
    return false;
  }

  // The process that owns `name` on `bus` (dbus-send's "--session" or "--bus=ADDRESS"), or 0.
  pid_t processOf(const std::string& bus, const std::string& name) {
    const std::string reply = busCall(bus, "GetConnectionUnixProcessID", {"string:" + name});
    const std::size_t at = reply.find("uint32 ");
    return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
  }

  // The reply of the bus's own `method`.
  std::string busCall(const std::string& bus, const std::string& method,
                      const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"dbus-send",
                                        bus,
                                        "--print-reply",
                                        "--dest=org.freedesktop.DBus",
                                        "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus." + method};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return output(command);
  }

  // The first text in double quotes, or nothing.
  static std::string quoted(const std::string& text) {
    const std::size_t open = text.find('"');
    const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
  }

  // Runs the program until it shows a window (the first-run settings window) and a while after.
  void expectRunningWithAccessibilityOff(const Started& started, const std::string& message) {
    ASSERT_TRUE(eventually([&] { return !visibleWindows(started.pid).empty() || !isRunning(started); }, 60s))
        << "no window" << diagnosis(started);
    ASSERT_TRUE(isRunning(started)) << diagnosis(started);
    EXPECT_TRUE(eventually([&] { return read(started.log()).find(message) != std::string::npos; }))
        << "it did not say that accessibility is off" << diagnosis(started);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(isRunning(started)) << diagnosis(started);
  }

  void stop(const Started& started) {
    ::kill(started.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return read(started.statusFile).ends_with('\n'); }, 30s))
        << "no end after SIGTERM" << diagnosis(started);
    EXPECT_EQ(read(started.statusFile), "0\n") << diagnosis(started);
  }
};

TEST_F(AccessibilityBusOnX11Test, ABusThatCannotBeReachedLeavesAccessibilityOff) {
  ASSERT_TRUE(publishBusAddress("unix:path=" + (folder.path() / "no-bus-here").string()));
  Started started = startGlossweave("unreachable");
  ASSERT_GT(started.pid, 0);
  expectRunningWithAccessibilityOff(started, "the accessibility bus cannot be reached");
  stop(started);
}

TEST_F(AccessibilityBusOnX11Test, ABusThatGoesAwayLeavesAccessibilityOff) {
  testing::DesktopProcess source = desktop.startTestApplication("Glossweave source");
  ASSERT_TRUE(source.isStarted()) << desktop.applicationError();
  Started started = startGlossweave("lost");
  ASSERT_GT(started.pid, 0);
  ASSERT_TRUE(eventually([&] { return !visibleWindows(started.pid).empty() || !isRunning(started); }, 60s))
      << "no window" << diagnosis(started);

  // The bus goes away once the program uses it: its helper is connected (started beside the first
  // window, it may connect later on a loaded machine, and then finds no bus at all).
  ASSERT_TRUE(eventually([&] {
    const pid_t helper = accessibilityHelperOf(started.pid);
    return helper > 0 && onTheAccessibilityBus(helper);
  })) << "the helper did not connect to the accessibility bus"
      << diagnosis(started);
  const pid_t launcher = busLauncher();
  ASSERT_GT(launcher, 0) << "no accessibility bus";
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  // The user goes on working in another application, whose selection the program would watch.
  output({"xdotool", "search", "--name", "^Glossweave source$", "windowactivate", "--sync"});
  ASSERT_EQ(source.ask("text line " + testing::hexEncoded("Bonjour")), "ok");
  ASSERT_EQ(source.ask("focus line"), "ok");
  ASSERT_EQ(source.ask("select line 0 7"), "ok");
  expectRunningWithAccessibilityOff(started, "the accessibility bus went away");
  stop(started);
}

}  // namespace
}  // namespace glossweave
