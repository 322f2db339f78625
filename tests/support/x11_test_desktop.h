#pragma once

// A real, headless X11 desktop for tests: Xvfb, a private D-Bus session bus, the AT-SPI bus (with
// accessibility switched on) and the openbox window manager, which keeps the EWMH properties
// (_NET_ACTIVE_WINDOW, _NET_WM_PID) that the desktop layer reads. Each step is started with its
// readiness check and a deadline; everything is stopped by process identifier, in reverse order.
//
// Starting it points this process's DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR at the
// new desktop, so start one per test program, before anything reads them (SetUpTestSuite).
//
//   if (!desktop.isRunning()) {
//     if (std::getenv("CI")) FAIL() << desktop.error();
//     GTEST_SKIP() << desktop.error();
//   }

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_paths.h"

namespace glossweave::testing {

// A program started on the test desktop, talked to through its standard input and output.
class DesktopProcess {
 public:
  DesktopProcess() = default;
  DesktopProcess(pid_t pid, int input, int output, bool group = false)
      : pid_(pid), input_(input), output_(output), group_(group) {}
  ~DesktopProcess();
  DesktopProcess(DesktopProcess&& other) noexcept;
  DesktopProcess& operator=(DesktopProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool isStarted() const { return pid_ > 0; }
  // Writes one line to the program's standard input.
  bool send(const std::string& line);
  // The next line of its standard output, without the line feed; empty when none came in time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // send() then readLine().
  std::optional<std::string> ask(const std::string& line,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // SIGTERM, then SIGKILL when it has not ended within the grace; reaps it. One started as a group
  // is ended with its whole group, waited for until none of it runs.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Waits for the program to end by itself, and reaps it; false when it is still running.
  bool waitForExit(std::chrono::milliseconds timeout);
  // SIGKILL without reaping it (the test watches its end); stop() reaps it later.
  void kill();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool group_ = false;
  std::string buffered_;
};

// One object of an application's accessible tree as AT-SPI shows it: its name, role, text (for objects
// with text) and rectangle on the screen.
struct AccessibleNode {
  std::string name;
  std::string role;
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
};

class X11TestDesktop {
 public:
  X11TestDesktop();
  ~X11TestDesktop();
  X11TestDesktop(const X11TestDesktop&) = delete;
  X11TestDesktop& operator=(const X11TestDesktop&) = delete;

  bool isRunning() const { return running_; }
  // Why it is not running, naming the Debian package when a program is missing.
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // $XDG_CONFIG_HOME of the programs started on the desktop (it may not exist yet).
  std::filesystem::path configHome() const { return root_.path() / "config"; }

  // The environment of programs started on this desktop: this process's, with the desktop's
  // display, buses and a home folder of its own, plus `extra` ("NAME=value").
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  // Starts a program with pipes to its standard input and output; its standard error goes to
  // a log file in the desktop's folder.
  DesktopProcess start(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnvironment = {});
  // The same, in a process group of its own that stopping it ends whole: a browser's helper
  // processes outlive it and go on writing into its profile folder.
  DesktopProcess startGroup(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& extraEnvironment = {});

  // The process owning the active window, or 0.
  pid_t activeWindowProcess() const;
  // Whether an application of this process is registered on the AT-SPI desktop.
  bool isAccessible(pid_t pid) const;
  // How many applications of this process are registered there.
  std::size_t accessibleApplications(pid_t pid) const;
  // What AT-SPI shows of the process's windows, breadth first, at most `limit` objects.
  std::vector<AccessibleNode> accessibleNodes(pid_t pid, std::size_t limit = 2000) const;

  // A Secret Service (gnome-keyring) on this desktop's session bus, its "login" collection created and
  // unlocked with `password`, as a desktop session has it. An error says why it did not come up.
  std::expected<void, std::string> startKeyring(const std::string& password = "glossweave-test-password");

  // The accessible test application (tests/platform/linux/accessible_test_app), started on this
  // desktop with `title` and waited for until its window is active and it is on AT-SPI. Commands
  // it understands are listed in its source. An unstarted process when it did not come up.
  DesktopProcess startTestApplication(const std::string& title,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Why the last startTestApplication() gave an unstarted process.
  const std::string& applicationError() const { return applicationError_; }
  // What the desktop's programs wrote to their standard error so far (its last `limit` bytes), for
  // the message of a failed test.
  std::string programsLog(std::size_t limit = 8192) const;

 private:
  bool start();
  void stopAll();
  DesktopProcess startProgram(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& extraEnvironment, bool ownGroup);

  TemporaryDirectory root_;
  std::string display_;
  std::string busAddress_;
  std::vector<pid_t> pids_;  // in start order
  std::vector<int> keptDescriptors_;
  bool running_ = false;
  std::string error_;
  std::string applicationError_;
};

// The accessible test application speaks text over its standard input and output: texts travel as
// lower-case hexadecimal, and its binary clipboard items are `testApplicationPattern(size, seed)`,
// reported by size and `testApplicationDigest`.
std::string hexEncoded(std::string_view text);
std::string hexDecoded(std::string_view text);
std::string testApplicationPattern(int size, int seed);
std::uint64_t testApplicationDigest(std::string_view bytes);

}  // namespace glossweave::testing
