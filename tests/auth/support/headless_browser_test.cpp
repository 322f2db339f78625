// A browser started by a test goes with the test process, however that process ends: killed outright
// (SIGKILL, as a runner's time-out does), no destructor runs, and still neither the browser's processes
// nor its profile folder stay behind.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/headless_browser.h"
#include "support/required_part.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessBrowser;

// Whether a live process of the group exists (kill with signal 0 also counts zombies, which read as
// gone here: the group's processes are not this process's children).
bool groupRuns(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
    if (file == nullptr) continue;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* afterName = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    int parent = 0, processGroup = 0;
    if (afterName == nullptr || std::sscanf(afterName + 1, " %c %d %d", &state, &parent, &processGroup) != 3)
      continue;
    if (processGroup == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(HeadlessBrowserTest, TheBrowserAndItsProfileGoWithATestProcessKilledOutright) {
  GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The test process stands in a child: it opens a browser, reports the browser's group and profile,
  // and waits to be killed.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    auto* browser = new HeadlessBrowser;  // never destroyed: the process is killed
    browser->open("about:blank");
    const std::string line =
        std::to_string(browser->processGroup()) + " " + browser->profileFolder().string() + "\n";
    [[maybe_unused]] const auto written = ::write(report[1], line.data(), line.size());
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  pollfd readable{report[0], POLLIN, 0};
  char c = 0;
  while (::poll(&readable, 1, 30'000) > 0 && ::read(report[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(report[0]);
  const auto space = line.find(' ');
  if (space == std::string::npos) {
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    FAIL() << "the child did not start a browser";
  }
  const pid_t group = std::stoi(line.substr(0, space));
  const std::filesystem::path profile = line.substr(space + 1);
  EXPECT_TRUE(groupRuns(group));
  EXPECT_TRUE(std::filesystem::exists(profile));

  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);

  const bool browserEnded = waitFor([&] { return !groupRuns(group); }, 15s);
  EXPECT_TRUE(browserEnded) << "the browser outlived the test process that started it";
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(profile); }, 15s))
      << "the browser's profile folder outlived the test process: " << profile;
  // Whatever the outcome, nothing is left to the next test.
  if (!browserEnded) ::kill(-group, SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
}

}  // namespace
}  // namespace glossweave
