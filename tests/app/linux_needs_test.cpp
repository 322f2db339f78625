// What Linux needs around the delegate: service origins from the environment (for tests and
// development), one instance per user, SIGTERM/SIGINT relayed to the main loop, and the locale files.

#include <gtest/gtest.h>

#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <future>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/locale_watcher.h"
#include "app/service_environment.h"
#include "app/signal_relay.h"
#include "app/single_instance.h"
#include "support/qt_runtime_folder.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

TEST(ServiceEnvironmentTest, OriginsAreHttpsOrLoopbackHttp) {
  struct Case {
    const char* value;
    bool accepted;
  };
  for (const Case& c :
       {Case{"https://openrouter.example", true}, Case{"https://127.0.0.1:8443", true},
        Case{"http://127.0.0.1:8080", true}, Case{"http://localhost:9", true}, Case{"http://[::1]:9", true},
        Case{"http://openrouter.example", false}, Case{"http://192.168.1.4:80", false},
        Case{"ftp://127.0.0.1", false}, Case{"https://a.example/api", false},
        Case{"https://a.example/", false}, Case{"https://user:pw@a.example", false},
        Case{"https://a.example?x=1", false}, Case{"not a url", false}, Case{"https://a.example#top", false},
        // Loopback means the loopback addresses and "localhost", not names that look so.
        Case{"http://127.45.6.7:80", true}, Case{"http://LOCALHOST:9", true},
        Case{"http://[0:0:0:0:0:0:0:1]:9", true}, Case{"http://127.attacker.example", false},
        Case{"http://127.0.0.1.attacker.example:80", false}, Case{"http://127.1:80", true},
        Case{"http://localhost.attacker.example", false}, Case{"http://128.0.0.1", false},
        Case{"http://[::2]:9", false}, Case{"http://[::ffff:127.0.0.1]:9", false}}) {
    SCOPED_TRACE(c.value);
    std::map<std::string, std::string> variables{{"GLOSSWEAVE_OPENROUTER_ORIGIN", c.value}};
    auto read = ServiceEnvironment::read([&](const char* name) -> const char* {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    });
    ASSERT_EQ(read.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(read->openRouterOrigin, c.value);
      // A changed service is named on stderr.
      EXPECT_EQ(read->changes, std::vector<std::string>{std::string("GLOSSWEAVE_OPENROUTER_ORIGIN sets the "
                                                                    "OpenRouter service to ") +
                                                        c.value});
    } else {
      EXPECT_NE(read.error().find("GLOSSWEAVE_OPENROUTER_ORIGIN"), std::string::npos);
    }
  }
  // Nothing set: the public services.
  auto none = ServiceEnvironment::read([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->openRouterOrigin || none->ollamaOrigin || none->chatGPTAPIOrigin || none->openIDIssuer);
  EXPECT_TRUE(none->changes.empty());
  // The resource indicator is a URL with a path.
  EXPECT_TRUE(isAcceptableServiceURL("https://api.example/v1", true));
  EXPECT_FALSE(isAcceptableServiceURL("http://api.example/v1", true));
}

TEST(SingleInstanceTest, ASecondStartFindsTheLockTakenUntilTheFirstEnds) {
  const testing::TemporaryDirectory temporary;
  const auto& folder = temporary.path();
  {
    auto first = SingleInstanceLock::acquire(folder);
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstanceLock::acquire(folder));
  }
  EXPECT_TRUE(SingleInstanceLock::acquire(folder));
  // A folder that cannot hold the lock file does not keep the program from starting.
  EXPECT_TRUE(SingleInstanceLock::acquire(folder / "missing" / "deeper"));
}

// The settings folder decides: two programs with different runtime folders on one settings file would
// lose each other's writes.
TEST(SingleInstanceTest, OneProgramPerSettingsFolderWhateverItsRuntimeFolder) {
  const testing::TemporaryDirectory temporary;
  const auto& folder = temporary.path();
  std::filesystem::create_directories(folder / "run-a");
  std::filesystem::create_directories(folder / "run-b");
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (folder / "run-a").c_str(), 1);
  {
    auto first = SingleInstanceLock::acquire();
    ASSERT_TRUE(first);
    setenv("XDG_RUNTIME_DIR", (folder / "run-b").c_str(), 1);
    EXPECT_FALSE(SingleInstanceLock::acquire()) << "a second program on the same settings";
    EXPECT_EQ(std::filesystem::status(folder / "config" / "glossweave").permissions(),
              std::filesystem::perms::owner_all);
    // Other settings: another program may run.
    setenv("XDG_CONFIG_HOME", (folder / "other-config").c_str(), 1);
    EXPECT_TRUE(SingleInstanceLock::acquire());
  }
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_RUNTIME_DIR");
}

// The lock's folder must be the user's own and private: a folder that others may enter is made private;
// in a folder of another user, whose lock file could keep the program from ever starting, the lock
// guards nothing and says why.
TEST(SingleInstanceTest, TheLockFolderIsTheUsersOwnAndPrivate) {
  const testing::TemporaryDirectory temporary;
  const auto& folder = temporary.path();
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  {
    auto lock = SingleInstanceLock::acquire(folder);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(SingleInstanceLock::acquire(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  }
  const uid_t stranger = getuid() == 65534 ? 65533 : 65534;
  if (::chown(folder.c_str(), stranger, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "only root can give the folder to another user here";
  }
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  auto first = SingleInstanceLock::acquire(folder);
  auto second = SingleInstanceLock::acquire(folder);
  ASSERT_TRUE(first && second) << "another user's folder must not decide whether the program starts";
  EXPECT_FALSE(first->guards());
  EXPECT_NE(first->problem().find("another user"), std::string::npos) << first->problem();
}

// A connection of another program of this user to the running one's socket, which has sent `bytes`
// and stays open; -1 when it could not.
int connectToRunningProgram(const std::filesystem::path& folder, const std::string& bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / "glossweave.socket").string();
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool sent =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  if (!sent && fd >= 0) ::close(fd);
  return sent ? fd : -1;
}

// What another program of this user may send to the running one's socket.
bool sendToRunningProgram(const std::filesystem::path& folder, const std::string& bytes) {
  const int fd = connectToRunningProgram(folder, bytes);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Without a tray icon the running program can be reached only by starting it again: the second start
// asks it to show its settings window. Anything else sent to it changes nothing.
TEST(SingleInstanceTest, ASecondStartAsksTheRunningProgramToShowItsSettings) {
  int argc = 1;
  char name[] = "app_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  const testing::TemporaryDirectory temporary;
  const auto& folder = temporary.path();
  auto lock = SingleInstanceLock::acquire(folder);
  ASSERT_TRUE(lock && lock->guards());
  int shown = 0;
  std::string problem;
  auto listener = SecondStartListener::listen(
      *lock, [&] { ++shown; }, &problem);
  ASSERT_TRUE(listener) << problem;
  ASSERT_FALSE(SingleInstanceLock::acquire(folder));

  ASSERT_TRUE(sendToRunningProgram(folder, "glossweave quit\n"));
  ASSERT_TRUE(sendToRunningProgram(folder, "glossweave show-settings and more\n"));
  // Requests that never end take the program's waiting slots, as four idle local connections would:
  // the second start is answered once the program has given up on them, not told "done" while its
  // request was dropped.
  std::vector<int> idle;
  // From another thread: the program's loop runs here, and it accepts and answers from there.
  auto asked = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4; ++i) idle.push_back(connectToRunningProgram(folder, "glossweave show-"));
    return SingleInstanceLock::askToShowSettings(folder, std::chrono::seconds(20));
  });
  // A deadline, so a lost request fails instead of hanging; then time for anything more to arrive.
  QTimer deadline;
  QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::quit(); });
  deadline.start(20000);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (shown > 0) QTimer::singleShot(1500, [] { QCoreApplication::quit(); });
    if (shown > 0) poll.stop();
  });
  poll.start(10);
  QCoreApplication::exec();
  EXPECT_TRUE(asked.get()) << "the second start was not answered";
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(shown, 1) << "the one request, and only it, shows the settings";

  // A program that holds the lock but does not answer (busy, or still starting): nobody answered.
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(folder / "glossweave.socket"));
  EXPECT_FALSE(SingleInstanceLock::askToShowSettings(folder, std::chrono::milliseconds(100)));
  // Once the lock is free the program has gone: the second start does not wait out its patience.
  lock.reset();
  auto gone = std::async(std::launch::async, [&] {
    return SingleInstanceLock::askToShowSettings(folder, std::chrono::hours(1));
  });
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(gone.get());
}

// An older Glossweave, still running after an upgrade, reads the request, shows its settings and
// closes without a word. Its closing after the whole request is taken as delivered: the request is
// sent once, not again and again (each would raise the settings window once more).
TEST(SingleInstanceTest, AnOlderProgramThatClosesWithoutAnAnswerIsAskedOnce) {
  const testing::TemporaryDirectory temporary;
  const auto& folder = temporary.path();
  auto lock = SingleInstanceLock::acquire(folder);
  ASSERT_TRUE(lock && lock->guards());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / "glossweave.socket").string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  std::atomic<int> requests = 0;
  std::atomic<bool> done = false;
  std::thread older([&] {
    while (!done) {
      pollfd incoming{listening, POLLIN, 0};
      if (::poll(&incoming, 1, 50) <= 0) continue;
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string received;
      char buffer[64];
      while (received.size() < 25) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
      }
      if (received == "glossweave show-settings\n") ++requests;
      ::close(fd);
    }
  });
  const bool delivered = SingleInstanceLock::askToShowSettings(folder, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  older.join();
  ::close(listening);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(requests.load(), 1);
}

TEST(SignalRelayTest, TerminationSignalsReachTheMainLoop) {
  int argc = 1;
  char name[] = "app_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  std::vector<int> received;
  SignalRelay relay([&](int number) {
    received.push_back(number);
    if (received.size() == 2) QCoreApplication::quit();
  });
  QTimer::singleShot(0, [] {
    std::raise(SIGTERM);
    std::raise(SIGINT);
  });
  // A deadline, so a lost signal fails instead of hanging.
  QTimer::singleShot(5000, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  EXPECT_EQ(received, (std::vector{SIGTERM, SIGINT}));
}

// The popup refuses to close (the session decides whether it hides), and a quit that meets a refusal
// gives up, leaving windows open and the program running. A termination signal must still end the
// program. The refusing window here hides on a later turn, as a dismissal that waits for its effect does.
TEST(SignalRelayTest, TerminationSignalsEndTheLoopWhileAWindowRefusesToClose) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing::useTestRuntimeFolder();
  int argc = 1;
  char name[] = "app_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  class RefusingWindow : public QWidget {
    void closeEvent(QCloseEvent* event) override {
      event->ignore();
      QTimer::singleShot(0, this, &QWidget::hide);
    }
  } popup;
  SignalRelay relay([](int) { endMainLoop(); });
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    popup.show();
    bool deadlinePassed = false;
    QTimer::singleShot(0, [number] { std::raise(number); });
    // A deadline, so a signal that does not end the loop fails instead of hanging.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
      deadlinePassed = true;
      QCoreApplication::exit(1);
    });
    deadline.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(deadlinePassed);
  }
}

TEST(LocaleWatcherTest, TheLocaleFilesStandBeforeTheEnvironmentOnceChanged) {
  EXPECT_EQ(LocaleWatcher::parse("# comment\nLANG=\"de_DE.UTF-8\"\nLC_TIME=en_GB\nLANGUAGE='fr:de'\nnoise\n"),
            (std::map<std::string, std::string>{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:de"}}));

  const testing::TemporaryDirectory temporary;
  const auto& folder = temporary.path();
  const auto user = folder / "locale.conf";
  const auto system = folder / "system-locale.conf";
  std::ofstream(system) << "LANG=ko_KR.UTF-8\n";
  int changes = 0;
  LocaleWatcher watcher([&] { ++changes; }, {user, system});
  watcher.localeFilesChanged();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(watcher.preferredLanguages(), std::vector<std::string>{"ko_KR"});
  std::ofstream(user) << "LANG=ar_EG.UTF-8\n";
  watcher.localeFilesChanged();
  EXPECT_EQ(watcher.preferredLanguages(), std::vector<std::string>{"ar_EG"});
}

}  // namespace
}  // namespace glossweave
