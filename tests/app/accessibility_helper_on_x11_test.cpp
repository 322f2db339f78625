// The real program reads selections through its accessibility helper, a process of its own, so
// nothing the program loads can take accessibility away: with GTK in the program (Qt's GTK theme on a
// GNOME desktop, or GTK loaded before anything else) it starts without a word about accessibility and
// its helper runs beside it. The helper ends with the program, however the program ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/program_on_x11.h"
#include "support/process_descriptors.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

class AccessibilityHelperOnX11Test : public testing::ProgramOnX11 {
 protected:
  // Whether the process ended (a zombie not yet reaped by its new parent counts).
  static bool gone(pid_t pid) {
    const std::string state = testing::processState(pid);
    return state.empty() || state == "Z";
  }

  // Runs the program until it shows its first-run window, and answers what it said on standard error.
  std::string startedSaying(const Started& started) {
    EXPECT_TRUE(eventually([&] { return !visibleWindows(started.pid).empty() || !isRunning(started); }, 60s))
        << "no window" << diagnosis(started);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(isRunning(started)) << diagnosis(started);
    return read(started.log());
  }

  void stop(const Started& started) {
    ::kill(started.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return read(started.statusFile).ends_with('\n'); }, 30s))
        << "no end after SIGTERM" << diagnosis(started);
    EXPECT_EQ(read(started.statusFile), "0\n") << diagnosis(started);
  }
};

// An installation whose helper never says a word (hung as it starts), and SIGTERM once the first-run
// settings window shows: the window's question about accessibility, still waiting on the helper on a
// worker when the program quits, outlives nothing the quit destroys (it read the freed desktop, and
// the program ended with SIGSEGV); the program ends with status 0.
TEST_F(AccessibilityHelperOnX11Test, AQuitWhileTheSettingsWaitForASilentHelperEndsCleanly) {
  const std::filesystem::path prefix = folder.path() / "silent-install";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::copy_file(program, prefix / "bin" / "glossweave");
  const std::filesystem::path helper = prefix / "bin" / "glossweave-accessibility";
  std::ofstream(helper) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(program.parent_path().parent_path() / "share", prefix / "share");
  Started started = startGlossweave("silent", {}, prefix / "bin" / "glossweave");
  ASSERT_GT(started.pid, 0) << desktop.programsLog();
  ASSERT_TRUE(eventually([&] { return !visibleWindows(started.pid).empty() || !isRunning(started); }, 60s))
      << "no window" << diagnosis(started);
  stop(started);
}

TEST_F(AccessibilityHelperOnX11Test, WithGtkInTheProgramAccessibilityStaysOnAndTheHelperEndsWithIt) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  // The address sanitizer wants its own library first, which a preload changes.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0";
  const Case cases[] = {
      {"gnome", {"XDG_CURRENT_DESKTOP=GNOME"}},
      {"gtk-preloaded", {"LD_PRELOAD=libgtk-3.so.0", options}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Started started = startGlossweave(test.name, test.environment);
    ASSERT_GT(started.pid, 0);
    const std::string said = startedSaying(started);
    EXPECT_EQ(said.find("accessibility"), std::string::npos) << said;
    const pid_t helper = accessibilityHelperOf(started.pid);
    EXPECT_GT(helper, 0) << "no accessibility helper beside the program" << diagnosis(started);
    // One accessible application, Qt's: GTK, started by Qt's GTK theme, adds none of its own, so a
    // screen reader's walk finds no empty one and GTK says nothing about it.
    EXPECT_EQ(desktop.accessibleApplications(started.pid), 1u) << diagnosis(started);
    EXPECT_FALSE(desktop.accessibleNodes(started.pid).empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read(started.log()).find("CRITICAL"), std::string::npos) << read(started.log());
    // What the program starts inherits its environment as it was (the helper here, the browser too).
    if (helper > 0) {
      EXPECT_EQ(read("/proc/" + std::to_string(helper) + "/environ").find("NO_AT_BRIDGE="),
                std::string::npos);
    }
    stop(started);
    if (helper > 0) {
      EXPECT_TRUE(eventually([&] { return gone(helper); }, 10s)) << "the helper stayed";
    }
  }
}

TEST_F(AccessibilityHelperOnX11Test, AProgramKilledTakesItsHelperAlong) {
  Started started = startGlossweave("killed");
  ASSERT_GT(started.pid, 0);
  ASSERT_TRUE(eventually([&] { return accessibilityHelperOf(started.pid) > 0; }, 30s)) << diagnosis(started);
  const pid_t helper = accessibilityHelperOf(started.pid);
  ::kill(started.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(helper); }, 10s)) << "the helper outlived the program";
}

}  // namespace
}  // namespace glossweave
