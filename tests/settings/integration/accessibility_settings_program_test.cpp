// The desktop's accessibility settings program is started as every program of ours: found by its
// fixed name, given its fixed argument, and holding only standard input, output and error, whatever
// this process has open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/desktop_accessibility.h"
#include "support/process_descriptors.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

TEST(AccessibilitySettingsProgramTest, GetsOnlyTheStandardDescriptors) {
  testing::TemporaryDirectory directory;
  const std::filesystem::path pidFile = directory.path() / "pid";
  const std::filesystem::path arguments = directory.path() / "arguments";
  // The first program of the list, standing in for the desktop's: it records itself and stays, as the
  // settings program would.
  const std::filesystem::path program = directory.path() / "gnome-control-center";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << arguments.string()
                         << "\"\necho $$ > \"" << pidFile.string() << ".tmp\"\nmv \"" << pidFile.string()
                         << ".tmp\" \"" << pidFile.string() << "\"\nexec sleep 30\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (directory.path().string() + ":" + path).c_str(), 1);
  // A descriptor a library might leave open without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  const bool opened = openDesktopAccessibilitySettings();
  setenv("PATH", path.c_str(), 1);
  ::close(leaked);
  ASSERT_TRUE(opened);

  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(pidFile); }));
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  const auto name = [&] {
    std::string comm;
    std::ifstream(std::filesystem::path("/proc") / std::to_string(child) / "comm") >> comm;
    return comm;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return name() == "sleep"; }));
  const auto inherited = testing::inheritedDescriptors(child);
  ::kill(child, SIGKILL);
  for (const auto& [fd, target] : inherited) EXPECT_LE(fd, 2) << fd << " -> " << target;
  std::string argument;
  std::ifstream(arguments) >> argument;
  EXPECT_EQ(argument, "universal-access");
}

}  // namespace
}  // namespace glossweave
