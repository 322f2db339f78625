// The real program when the accessibility bus cannot be used: one the root window names but that
// cannot be reached (as a bus of another user on the same display), and one that goes away while the
// program runs. Either way the program goes on with accessibility off and says so.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tray_program_on_x11.h"
#include "support/slow_editor.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// Points the root window's accessibility bus address (where AT-SPI clients look for the bus) on
// `displayName` at `address`.
bool publishAccessibilityBus(const std::string& displayName, const std::string& address) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return false;
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), XA_STRING,
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(address.data()),
                  static_cast<int>(address.size()));
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

class AccessibilityBusOnX11Test : public testing::TrayProgramOnX11 {
 protected:
  bool publishBusAddress(const std::string& address) {
    return publishAccessibilityBus(desktop.display(), address);
  }

  // The real accessibility bus's address, as its launcher gives it on the session bus.
  std::string sessionAccessibilityBus() {
    return quoted(output({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                          "org.a11y.Bus.GetAddress"}));
  }

  // The process that runs the accessibility bus (its launcher, which ends the bus when it ends).
  pid_t busLauncher() { return processOf("--session", "org.a11y.Bus"); }

  // Whether `pid` has a connection to the accessibility bus.
  bool onTheAccessibilityBus(pid_t pid) {
    const std::string address = sessionAccessibilityBus();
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

// A relay in front of the real accessibility bus that holds every connection unanswered until it is
// released, then passes its bytes both ways: a bus that does not answer for a while (a login under
// load, a stalled bus daemon).
class StalledBus {
 public:
  // `bus` is the real bus's address ("unix:path=..." or "unix:abstract=...").
  StalledBus(const std::filesystem::path& socket, const std::string& bus) : bus_(bus) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 16) == 0;
    if (ok_) accepting_ = std::thread([this] { accept(); });
  }
  ~StalledBus() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    for (std::thread& relay : relays_) relay.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  void release() { released_ = true; }
  int connections() const { return connections_; }

 private:
  int connectToBus() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address;
    const std::string path = bus_.substr(0, bus_.find(','));
    if (path.starts_with("unix:path=")) {
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.substr(10).c_str());
    } else if (path.starts_with("unix:abstract=")) {
      const std::string name = path.substr(14);
      std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++connections_;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    while (!released_ && !stopping_) std::this_thread::sleep_for(20ms);
    const int server = stopping_ ? -1 : connectToBus();
    if (server >= 0) {
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[65536];
      while (!stopping_) {
        if (::poll(ends, 2, 100) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (!(ends[i].revents & (POLLIN | POLLHUP))) continue;
          // Descriptors (the bus passes none to these clients) are not relayed.
          const ssize_t count = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
          if (count <= 0 ||
              ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL) != count)
            closed = true;
        }
        if (closed) break;
      }
      ::close(server);
    }
    ::close(client);
  }

  std::string bus_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> released_ = false;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::thread accepting_;
  std::vector<std::thread> relays_;
};

// The accessibility bus does not answer for 8 s after the start (longer than a helper is given to say
// how it started): the helper is alive and waiting for the bus, not stuck, and the program says that
// the bus does not answer yet; once the bus answers, selections are read again, with the same helper.
TEST_F(AccessibilityBusOnX11Test, ABusThatAnswersLateIsWaitedFor) {
  const std::string address = sessionAccessibilityBus();
  ASSERT_FALSE(address.empty()) << "no accessibility bus";
  StalledBus stalled(folder.path() / "stalled-bus", address);
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(publishBusAddress("unix:path=" + (folder.path() / "stalled-bus").string()));
  Started started = startGlossweave("stalled");
  ASSERT_GT(started.pid, 0);
  EXPECT_TRUE(eventually(
      [&] {
        return read(started.log()).find("the accessibility bus does not answer yet") != std::string::npos;
      },
      20s))
      << diagnosis(started);
  const pid_t helper = accessibilityHelperOf(started.pid);
  EXPECT_GT(helper, 0);
  std::this_thread::sleep_for(8s);
  stalled.release();
  EXPECT_TRUE(eventually(
      [&] { return read(started.log()).find("the accessibility bus answered") != std::string::npos; }, 30s))
      << diagnosis(started);
  EXPECT_EQ(accessibilityHelperOf(started.pid), helper) << diagnosis(started);
  EXPECT_EQ(read(started.log()).find("stopped answering"), std::string::npos) << diagnosis(started);
  stop(started);
}

// The accessibility bus does not answer as the program starts, nor for a long while after: the
// interface waits on nothing. The tray icon's menu opens, a second start is answered, and SIGTERM ends
// the program at once, all while the bus still holds every new client.
TEST_F(AccessibilityBusOnX11Test, AStalledBusHoldsUpNothingOfTheInterface) {
  const std::string address = sessionAccessibilityBus();
  ASSERT_FALSE(address.empty()) << "no accessibility bus";
  StalledBus stalled(folder.path() / "stalled-bus", address);
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(publishBusAddress("unix:path=" + (folder.path() / "stalled-bus").string()));
  startTray();
  ASSERT_FALSE(HasFatalFailure());
  Started started = startGlossweave("stalled-interface");
  ASSERT_GT(started.pid, 0);
  // The icon and the first-run settings window.
  const std::string icon = trayIconOf(started.pid, 30s);
  ASSERT_FALSE(icon.empty()) << "no tray icon" << diagnosis(started);
  ASSERT_TRUE(eventually([&] { return visibleWindows(started.pid).size() == 2; }, 10s))
      << "no settings window" << diagnosis(started);

  clickTheIcon(3, 1, icon);
  EXPECT_TRUE(eventually([&] { return visibleWindows(started.pid).size() == 3; }, 3s))
      << "the tray menu did not open" << diagnosis(started);
  output({"xdotool", "key", "Escape"});

  // A second start on the same settings asks the running program to show its settings, and ends.
  Started second = startGlossweave("stalled-second");
  EXPECT_TRUE(eventually([&] { return read(second.statusFile).ends_with('\n'); }, 5s))
      << "the second start was not answered" << diagnosis(second);
  EXPECT_EQ(read(second.statusFile), "0\n") << diagnosis(second);
  EXPECT_GT(stalled.connections(), 0) << "nothing asked the stalled bus";

  ::kill(started.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return read(started.statusFile).ends_with('\n'); }, 3s))
      << "no end within 3 s of SIGTERM" << diagnosis(started);
  EXPECT_TRUE(eventually([&] { return read(started.statusFile).ends_with('\n'); }, 30s));
  EXPECT_EQ(read(started.statusFile), "0\n") << diagnosis(started);
}

// A connected program started again while the accessibility bus holds every client: once the bus
// answers, a click on the tray icon over a Tk editor translates its selection (the helper waited for
// the bus; the interface, kept off it, never did).
TEST_F(AccessibilityBusOnX11Test, AClickTranslatesOnceAStalledBusAnswers) {
  const std::string address = sessionAccessibilityBus();
  ASSERT_FALSE(address.empty()) << "no accessibility bus";
  startConnectedProgram("connected");
  ASSERT_FALSE(HasFatalFailure());
  stop(glossweave);
  openRouter.setCompletion({.deltas = {"Hello", " everyone"}});

  StalledBus stalled(folder.path() / "stalled-bus", address);
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(publishBusAddress("unix:path=" + (folder.path() / "stalled-bus").string()));
  glossweave = startGlossweave("stalled-connected", {"GLOSSWEAVE_OPENROUTER_ORIGIN=" + openRouter.origin()});
  ASSERT_GT(glossweave.pid, 0);
  icon = trayIconOf(glossweave.pid, 30s);
  ASSERT_FALSE(icon.empty()) << "no tray icon" << diagnosis(glossweave);
  EXPECT_TRUE(eventually(
      [&] {
        return read(glossweave.log()).find("the accessibility bus does not answer yet") != std::string::npos;
      },
      20s))
      << diagnosis(glossweave);

  testing::SlowEditor editor(desktop, testing::SlowEditor::Toolkit::tk, 0ms);
  GLOSSWEAVE_REQUIRE_PART(editor.ready(), "tk", "wish did not start: " + desktop.programsLog());
  output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-tk$", "windowactivate", "--sync"});
  ASSERT_TRUE(eventually([&] {
    return output({"xdotool", "getactivewindow", "getwindowname"}) == "glossweave-tk\n";
  })) << "the Tk editor did not come to the front";
  auto translated = [&] {
    for (const auto& request : openRouter.requests())
      if (request.path == "/api/v1/chat/completions" &&
          request.body.find(testing::SlowEditor::kSelected) != std::string::npos)
        return true;
    return false;
  };
  // A click while the bus holds everything: the popup says so at once, and nothing is sent.
  const std::size_t windows = visibleWindows(glossweave.pid).size();
  clickTheIcon();
  EXPECT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() > windows; }, 3s))
      << "a click while the bus does not answer showed nothing" << diagnosis(glossweave);
  output({"xdotool", "key", "Escape"});
  EXPECT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() == windows; }, 3s));
  EXPECT_FALSE(translated());
  output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-tk$", "windowactivate", "--sync"});

  stalled.release();
  ASSERT_TRUE(eventually(
      [&] { return read(glossweave.log()).find("the accessibility bus answered") != std::string::npos; },
      30s))
      << diagnosis(glossweave);
  clickTheIcon();
  EXPECT_TRUE(eventually(translated, 20s))
      << "the editor's selection was not translated" << diagnosis(glossweave);
  stop(glossweave);
}

}  // namespace
}  // namespace glossweave
