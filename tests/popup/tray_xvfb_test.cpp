// The tray icon on a real X server with a real tray host: Xvfb, openbox and trayer, started by the
// test and ended by their process ids. Pictures of the tray idle and ready and of the tray menu are
// saved under <build>/popup-pictures. Without the programs the test is skipped, and under CI it fails
// naming the Debian package.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "localization/l10n.h"
#include "popup/qt_executor.h"
#include "popup/status_item_controller.h"
#include "support/required_part.h"

extern char** environ;

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\nleak:libxcb\nleak:libX11\nleak:libQt6XcbQpa\nleak:libdbus\n";
}

namespace glossweave {
namespace {

bool executable(const char* path) {
  return access(path, X_OK) == 0;
}

// Starts a program with its output discarded; `displayFd`, when given, becomes its descriptor 3.
pid_t spawn(const std::vector<std::string>& arguments, int displayFd = -1) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (displayFd >= 0) posix_spawn_file_actions_adddup2(&actions, displayFd, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs the Qt loop until `done` or the deadline (milliseconds).
bool waitFor(const std::function<bool()>& done, int deadline) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(10000);
  }
  return true;
}

void pause(int milliseconds) {
  waitFor([] { return false; }, milliseconds);
}

class TrayOnXvfbTest : public ::testing::Test {
 public:
  void SetUp() override {
    struct Part {
      const char* program;
      const char* package;
    };
    for (const Part& part : {Part{"/usr/bin/Xvfb", "xvfb"}, Part{"/usr/bin/openbox", "openbox"},
                             Part{"/usr/bin/trayer", "trayer"}}) {
      GLOSSWEAVE_REQUIRE_PART(executable(part.program), part.package,
                              std::string(part.program) + " not found");
    }
    runtime = std::filesystem::temp_directory_path() / ("glossweave-tray-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Xvfb picks a free display and writes its number once it accepts connections.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x300x24", "-nolisten", "tcp"},
                 pipeFds[1]);
    close(pipeFds[1]);
    ASSERT_GT(xvfb, 0);
    std::string number;
    pollfd readable{pipeFds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&readable, 1, 10000) > 0) {
      char buffer[16];
      const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
      if (count <= 0) break;
      number.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeFds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
    display = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", display.c_str(), 1);
    openbox = spawn({"/usr/bin/openbox", "--sm-disable"});
    trayer = spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                    "--height", "26", "--widthtype", "pixel", "--width", "120", "--tint", "0x2b2d33",
                    "--transparent", "true", "--alpha", "0"});
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "tray_xvfb_test";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<QApplication>(argc, argv);
    QFont font(QStringLiteral("Noto Sans"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    L10n::configure("en", std::vector<std::string>{});
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "no tray host";
  }

  void TearDown() override {
    application.reset();
    stop(trayer);
    stop(openbox);
    stop(xvfb);
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
  }

  void shoot(const std::string& name) {
    const std::string folder = std::string(GLOSSWEAVE_BINARY_DIR) + "/popup-pictures";
    std::filesystem::create_directories(folder);
    QApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(folder + "/" + name + ".png"));
  }

  std::filesystem::path runtime;
  std::string display;
  pid_t xvfb = -1;
  pid_t openbox = -1;
  pid_t trayer = -1;
  std::unique_ptr<QApplication> application;
};

TEST_F(TrayOnXvfbTest, IdleReadyAndMenu) {
  QtExecutor executor;
  int reads = 0;
  StatusItemController::Callbacks callbacks;
  callbacks.onReadSelection = [&](const PopupAnchor&) { ++reads; };
  {
    // The tray host here is tinted dark.
    DesktopSettings desktop = DesktopSettings::system();
    desktop.darkPanel = [] { return true; };
    StatusItemController controller(executor, callbacks, desktop);
    controller.tray().show();
    ASSERT_TRUE(waitFor([&] { return !controller.tray().geometry().isEmpty(); }, 5000))
        << "the icon was not docked";
    pause(300);
    shoot("tray-idle");
    const auto anchor = controller.popupAnchor();
    ASSERT_TRUE(anchor.has_value());
    EXPECT_GT(anchor->buttonFrame.width, 0);
    controller.setAvailability(SelectionAvailability::ready);
    ASSERT_TRUE(waitFor([&] { return controller.shownFrameIndex() == 12; }, 3000));
    pause(300);
    shoot("tray-ready");
    controller.clicked(true);
    ASSERT_TRUE(waitFor([&] { return controller.menu().isVisible(); }, 3000));
    pause(300);
    shoot("tray-menu");
    controller.menu().hide();
    controller.clicked(false);
    EXPECT_EQ(reads, 1);
  }
}

}  // namespace
}  // namespace glossweave
