// The accessibility check against a real accessibility bus launcher on a private session bus: the
// answer follows org.a11y.Status.IsEnabled, and it reaches the settings state without blocking its
// executor.

#include "settings/desktop_accessibility.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/manual_executor.h"
#include "platform/linux/linux_desktop_preferences.h"
#include "settings/settings_coordinator.h"
#include "support/keyring_daemon.h"
#include "support/required_part.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using testing::KeyringDaemon;

// One private session bus per process, made before the first D-Bus use of the process.
KeyringDaemon& sessionBus() {
  // Destroyed at exit, which stops the private bus and the keyring daemon.
  static KeyringDaemon daemon;
  return daemon;
}

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

// The accessibility bus launcher on the private bus (which activates no services), stopped at the end.
class BusLauncher {
 public:
  BusLauncher() {
    pid_ = fork();
    if (pid_ == 0) {
      // The private bus starts no dconf service: settings kept in memory, so that a write is not
      // undone when its commit fails.
      setenv("GSETTINGS_BACKEND", "memory", 1);
      execl(kLauncher, kLauncher, static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until it owns its name, at most five seconds.
    for (int attempt = 0; attempt < 50 && pid_ > 0; ++attempt) {
      if (std::system("gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path "
                      "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus "
                      "2>/dev/null | grep -q true") == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~BusLauncher() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  BusLauncher(const BusLauncher&) = delete;
  BusLauncher& operator=(const BusLauncher&) = delete;
  bool isReady() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Sets IsEnabled through the bus launcher, as the desktop's settings do.
bool setAccessibility(bool enabled) {
  const std::string command =
      std::string(
          "gdbus call --session --timeout 5 --dest org.a11y.Bus --object-path /org/a11y/bus "
          "--method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<") +
      (enabled ? "true" : "false") + ">' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class DesktopAccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLOSSWEAVE_REQUIRE_PART(sessionBus().isRunning(), "dbus", sessionBus().error());
    GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists(kLauncher), "at-spi2-core",
                            "no accessibility bus launcher");
    launcher = std::make_unique<BusLauncher>();
    ASSERT_TRUE(launcher->isReady()) << "the accessibility bus launcher did not take its name";
  }

  ManualExecutor executor;
  LinuxDesktopPreferences preferences;
  std::unique_ptr<BusLauncher> launcher;
};

TEST_F(DesktopAccessibilityTest, TheAnswerFollowsTheBusAndArrivesOnTheExecutor) {
  ASSERT_TRUE(setAccessibility(true));
  EXPECT_TRUE(testing::runToEnd(executor, checkDesktopAccessibility(&preferences)));

  SettingsCoordinator settings(nullptr, executor, [this] { return checkDesktopAccessibility(&preferences); });
  settings.open(ProviderKind::chatGPT);
  EXPECT_FALSE(settings.permissionGranted());  // opening does not wait for the bus
  ASSERT_TRUE(executor.runUntil([&] { return settings.permissionGranted(); }));

  ASSERT_TRUE(setAccessibility(false));
  EXPECT_FALSE(testing::runToEnd(executor, checkDesktopAccessibility(&preferences)));
  settings.refreshPermission();
  ASSERT_TRUE(executor.runUntil([&] { return !settings.permissionGranted(); }));
}

}  // namespace
}  // namespace glossweave
