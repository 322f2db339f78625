// The real program gives GLib's default main context, where libatspi serves its connections, to its
// accessibility thread alone. It starts without a word about it where that holds, and where something
// of its own would run that context too (GTK in the process), it says so once and leaves
// accessibility off.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/program_on_x11.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

class AccessibilityThreadOnX11Test : public testing::ProgramOnX11 {
 protected:
  static constexpr const char* kConflict = "default main context";

  // Runs the program until it shows a window (the first-run settings window) and a while after,
  // and answers how often its standard error named a conflict over the default context.
  int conflictsSaid(const Started& started) {
    EXPECT_TRUE(eventually([&] { return !visibleWindows(started.pid).empty() || !isRunning(started); }, 60s))
        << "no window" << diagnosis(started);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(isRunning(started)) << diagnosis(started);
    const std::string said = read(started.log());
    int count = 0;
    for (std::size_t at = said.find(kConflict); at != std::string::npos; at = said.find(kConflict, at + 1))
      ++count;
    return count;
  }

  void stop(const Started& started) {
    ::kill(started.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return read(started.statusFile).ends_with('\n'); }, 30s))
        << "no end after SIGTERM" << diagnosis(started);
    EXPECT_EQ(read(started.statusFile), "0\n") << diagnosis(started);
  }
};

TEST_F(AccessibilityThreadOnX11Test, OnAGtkDesktopTheProgramStartsWithoutAConflict) {
  // A desktop for which Qt would choose its GTK theme, had it one.
  Started started = startGlossweave("normal", {"XDG_CURRENT_DESKTOP=GNOME"});
  ASSERT_GT(started.pid, 0);
  EXPECT_EQ(conflictsSaid(started), 0) << diagnosis(started);
  stop(started);
}

TEST_F(AccessibilityThreadOnX11Test, GtkInTheProcessLeavesAccessibilityOffAndIsSaidOnce) {
  // GTK loaded before anything else, as a GTK platform theme would bring it. The address sanitizer
  // wants its own library first, which a preload changes.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0";
  Started started = startGlossweave("gtk", {"LD_PRELOAD=libgtk-3.so.0", options});
  ASSERT_GT(started.pid, 0);
  EXPECT_EQ(conflictsSaid(started), 1) << diagnosis(started);
  EXPECT_NE(read(started.log()).find("GTK"), std::string::npos) << diagnosis(started);
  stop(started);
}

}  // namespace
}  // namespace glossweave
