// What Linux needs around the delegate: service origins from the environment (for tests and
// development), one instance per user, SIGTERM/SIGINT relayed to the main loop, and the locale files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/locale_watcher.h"
#include "app/service_environment.h"
#include "app/signal_relay.h"
#include "app/single_instance.h"

namespace glossweave {
namespace {

TEST(ServiceEnvironmentTest, OriginsAreHttpsOrLoopbackHttp) {
  struct Case {
    const char* value;
    bool accepted;
  };
  for (const Case& c : {Case{"https://openrouter.example", true}, Case{"https://127.0.0.1:8443", true},
                        Case{"http://127.0.0.1:8080", true}, Case{"http://localhost:9", true},
                        Case{"http://[::1]:9", true}, Case{"http://openrouter.example", false},
                        Case{"http://192.168.1.4:80", false}, Case{"ftp://127.0.0.1", false},
                        Case{"https://a.example/api", false}, Case{"https://a.example/", false},
                        Case{"https://user:pw@a.example", false}, Case{"https://a.example?x=1", false},
                        Case{"not a url", false}, Case{"https://a.example#top", false}}) {
    SCOPED_TRACE(c.value);
    std::map<std::string, std::string> variables{{"GLOSSWEAVE_OPENROUTER_ORIGIN", c.value}};
    auto read = ServiceEnvironment::read([&](const char* name) -> const char* {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    });
    ASSERT_EQ(read.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(read->openRouterOrigin, c.value);
    } else {
      EXPECT_NE(read.error().find("GLOSSWEAVE_OPENROUTER_ORIGIN"), std::string::npos);
    }
  }
  // Nothing set: the public services.
  auto none = ServiceEnvironment::read([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->openRouterOrigin || none->ollamaOrigin || none->chatGPTAPIOrigin || none->openIDIssuer);
  // The resource indicator is a URL with a path.
  EXPECT_TRUE(isAcceptableServiceURL("https://api.example/v1", true));
  EXPECT_FALSE(isAcceptableServiceURL("http://api.example/v1", true));
}

TEST(SingleInstanceTest, ASecondStartFindsTheLockTakenUntilTheFirstEnds) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("glossweave-lock-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  {
    auto first = SingleInstanceLock::acquire(folder);
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstanceLock::acquire(folder));
  }
  EXPECT_TRUE(SingleInstanceLock::acquire(folder));
  // A folder that cannot hold the lock file does not keep the program from starting.
  EXPECT_TRUE(SingleInstanceLock::acquire(folder / "missing" / "deeper"));
  std::filesystem::remove_all(folder);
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

TEST(LocaleWatcherTest, TheLocaleFilesStandBeforeTheEnvironmentOnceChanged) {
  EXPECT_EQ(LocaleWatcher::parse("# comment\nLANG=\"de_DE.UTF-8\"\nLC_TIME=en_GB\nLANGUAGE='fr:de'\nnoise\n"),
            (std::map<std::string, std::string>{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:de"}}));

  const auto folder =
      std::filesystem::temp_directory_path() / ("glossweave-locale-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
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
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace glossweave
