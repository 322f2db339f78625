// The desktop's preferences on Linux without a desktop: GTK's settings text read line by line, and
// the GTK 4 file before the GTK 3 one under the configuration folder of the moment.

#include "platform/linux/linux_desktop_preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_paths.h"

namespace glossweave {
namespace {

TEST(GtkSettingsTextTest, AnimationsSwitch) {
  struct Case {
    const char* text;
    std::optional<bool> enabled;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"[Settings]\ngtk-theme-name=Adwaita\n", std::nullopt},
      {"[Settings]\ngtk-enable-animations=false\n", false},
      {"[Settings]\r\n  gtk-enable-animations = FALSE \r\n", false},
      {"gtk-enable-animations=0", false},
      {"gtk-enable-animations=true", true},
      {"gtk-enable-animations=1\n", true},
      // A value neither true nor false leaves the answer as it was; the last line that names one wins.
      {"gtk-enable-animations=maybe\n", std::nullopt},
      {"gtk-enable-animations=false\ngtk-enable-animations=true\n", true},
      {"gtk-enable-animations=false\ngtk-enable-animations=perhaps\n", false},
      // Another key that starts the same, or the key without a value sign, is not the switch.
      {"gtk-enable-animations-extra=false\ngtk-enable-animations\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gtkAnimationsEnabled(c.text), c.enabled) << c.text;
}

class LinuxDesktopPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_ = previous;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_)
      setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  void write(const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(config.path() / folder);
    std::ofstream(config.path() / folder / "settings.ini") << text;
  }

  testing::TemporaryDirectory config;
  std::optional<std::string> previous_;
  LinuxDesktopPreferences preferences;
};

TEST_F(LinuxDesktopPreferencesTest, ReducedMotionFollowsTheFirstGtkFileThatNamesTheSwitch) {
  EXPECT_FALSE(preferences.reducedMotion());
  write("gtk-3.0", "[Settings]\ngtk-enable-animations=false\n");
  EXPECT_TRUE(preferences.reducedMotion());
  // GTK 4's file comes first, but only when it names the switch.
  write("gtk-4.0", "[Settings]\ngtk-theme-name=Adwaita\n");
  EXPECT_TRUE(preferences.reducedMotion());
  write("gtk-4.0", "[Settings]\ngtk-enable-animations=true\n");
  EXPECT_FALSE(preferences.reducedMotion());
}

TEST_F(LinuxDesktopPreferencesTest, WatchedPathsAreTheFolderThenEachGtkFolderAndItsFile) {
  const std::string root = config.path().string();
  EXPECT_EQ(preferences.watchedPaths(),
            (std::vector<std::string>{root, root + "/gtk-4.0", root + "/gtk-4.0/settings.ini",
                                      root + "/gtk-3.0", root + "/gtk-3.0/settings.ini"}));
}

}  // namespace
}  // namespace glossweave
