#pragma once

// The real glossweave program on a test desktop of its own (tests/support/x11_test_desktop.h): started
// through a shell that notes its process id and exit status, its standard error kept in a log, its
// windows found with xdotool. For the tests that watch the program itself rather than a subsystem.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave::testing {

class ProgramOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop.isRunning()) {
      if (std::getenv("CI")) FAIL() << desktop.error();
      GTEST_SKIP() << desktop.error();
    }
    if (!std::filesystem::exists("/usr/bin/xdotool")) {
      if (std::getenv("CI")) FAIL() << "install the Debian package xdotool";
      GTEST_SKIP() << "xdotool is missing";
    }
  }

  // Runs a program on the desktop and returns its standard output (empty after the deadline).
  std::string output(const std::vector<std::string>& arguments) {
    DesktopProcess process = desktop.start(arguments);
    std::string text;
    while (auto line = process.readLine(std::chrono::seconds(5))) text += *line + "\n";
    process.waitForExit(std::chrono::seconds(5));
    return text;
  }

  // Polls `done` until it holds or the deadline passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }

  struct Started {
    DesktopProcess shell;
    std::filesystem::path pidFile;
    std::filesystem::path statusFile;
    pid_t pid = 0;
    std::filesystem::path log() const { return pidFile.string() + ".log"; }
  };

  // Starts glossweave with `environment` ("NAME=value") and waits for its process id.
  Started startGlossweave(const std::string& name, const std::vector<std::string>& environment = {},
                          const std::filesystem::path& executable = {}) {
    Started started;
    started.pidFile = folder.path() / (name + ".pid");
    started.statusFile = folder.path() / (name + ".status");
    const std::string script = "\"$0\" 2> \"$1.log\" & echo $! > \"$1\"; wait $!; echo $? > \"$2\"";
    std::vector<std::string> extra = {"LANGUAGE=en"};
    extra.insert(extra.end(), environment.begin(), environment.end());
    started.shell =
        desktop.start({"/bin/sh", "-c", script, (executable.empty() ? program : executable).string(),
                       started.pidFile.string(), started.statusFile.string()},
                      extra);
    // The shell creates the file before it writes the number: wait for the whole line.
    eventually([&] {
      const std::string line = read(started.pidFile);
      if (!line.ends_with('\n')) return false;
      started.pid = std::atoi(line.c_str());
      return true;
    });
    return started;
  }

  // For a program that is sent keys and then ends: Qt's AT-SPI bridge keeps a copy of each key event
  // until the accessibility registry has answered about it, and the copies of keys pressed just
  // before the program ends are never freed. Under the sanitizers the program then checks its leaks
  // with whole stacks and the one suppression that names the bridge's place (an application-wide
  // event filter), so that only those copies are let through. Nothing without the sanitizers.
  static std::vector<std::string> keysBeforeTheEndEnvironment() {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    if (sanitizer == nullptr) return {};
    return {
        std::string("ASAN_OPTIONS=") + sanitizer + ":fast_unwind_on_malloc=0",
        "LSAN_OPTIONS=suppressions=" + std::string(GLOSSWEAVE_SOURCE_DIR) + "/tests/sanitizers/lsan.supp"};
  }

  // The program's accessibility helper: its child of that name (cut to 15 characters by the kernel),
  // not yet ended; 0 when there is none.
  static pid_t accessibilityHelperOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string line;
      if (!std::getline(std::ifstream(entry.path() / "stat"), line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos || line.find("(glossweave-acce)") == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
          state != 'Z')
        return std::atoi(name.c_str());
    }
    return 0;
  }

  bool isRunning(const Started& started) const {
    return started.pid > 0 && !std::filesystem::exists(started.statusFile) && ::kill(started.pid, 0) == 0;
  }

  // The program's windows that are mapped and viewable. xdotool walks every window of the display,
  // and one that another client destroys during the walk ends it with an X error and no answer: the
  // walk is then made again.
  std::vector<std::string> visibleWindows(pid_t pid) {
    std::vector<std::string> windows;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string said = output({"sh", "-c", "exec xdotool \"$@\" 2>&1", "sh", "search",
                                       "--onlyvisible", "--pid", std::to_string(pid)});
      if (said.find("X Error") != std::string::npos) continue;
      std::istringstream lines(said);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
          windows.push_back(line);
      break;
    }
    return windows;
  }

  // X, Y, width and height of a window.
  std::array<int, 4> windowGeometry(const std::string& window) {
    std::array<int, 4> geometry{};
    std::istringstream fields(output({"xdotool", "getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(fields, line);) {
      if (line.starts_with("X=")) geometry[0] = std::atoi(line.c_str() + 2);
      if (line.starts_with("Y=")) geometry[1] = std::atoi(line.c_str() + 2);
      if (line.starts_with("WIDTH=")) geometry[2] = std::atoi(line.c_str() + 6);
      if (line.starts_with("HEIGHT=")) geometry[3] = std::atoi(line.c_str() + 7);
    }
    return geometry;
  }

  // The first object of the program's windows that AT-SPI shows under `name` (and `role`, as AT-SPI
  // names roles, when given), with a place on screen.
  std::optional<AccessibleNode> accessible(pid_t pid, const std::string& name, const std::string& role = {}) {
    for (AccessibleNode& node : desktop.accessibleNodes(pid))
      if (node.name == name && (role.empty() || node.role == role) && node.width > 0 && node.height > 0)
        return std::move(node);
    return std::nullopt;
  }

  // Clicks the middle of the object named `name` once it is shown and stays where it is.
  bool click(pid_t pid, const std::string& name, const std::string& role = {}) {
    std::optional<AccessibleNode> node;
    std::optional<AccessibleNode> before;
    const auto place = [](const std::optional<AccessibleNode>& found) {
      return found ? std::array{found->x, found->y, found->width, found->height} : std::array{0, 0, 0, 0};
    };
    if (!eventually([&] {
          before = std::exchange(node, accessible(pid, name, role));
          return node.has_value() && before.has_value() && place(node) == place(before);
        }))
      return false;
    output({"xdotool", "mousemove", std::to_string(node->x + node->width / 2),
            std::to_string(node->y + node->height / 2), "click", "1"});
    return true;
  }

  // What a failed step leaves to go by: whether the program still runs, what it wrote and what its
  // windows show.
  std::string diagnosis(const Started& started) {
    std::string text = "\nglossweave (" + std::to_string(started.pid) + ") is ";
    text += isRunning(started) ? "running" : "gone, status " + read(started.statusFile);
    text += "\nit wrote:\n" + read(started.log());
    text += "\nit shows:";
    for (const AccessibleNode& node : desktop.accessibleNodes(started.pid, 200))
      if (node.width > 0 && node.height > 0 && !(node.name.empty() && node.text.empty()))
        text += "\n  " + node.role + " \"" + node.name + "\"" +
                (node.text.empty() ? "" : " text \"" + node.text + "\"");
    text += "\nthe desktop's programs wrote:\n" + desktop.programsLog();
    return text;
  }

  X11TestDesktop desktop;
  TemporaryDirectory folder;
  const std::filesystem::path program = std::filesystem::path(GLOSSWEAVE_BINARY_DIR) / "bin" / "glossweave";
};

}  // namespace glossweave::testing
