// Opening pages in the browser: only https addresses reach the opener, always as one argument.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/browser_opener.h"
#include "auth/loopback_callback_server.h"
#include "base/manual_executor.h"
#include "support/process_descriptors.h"
#include "support/run_task.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

using testing::TemporaryDirectory;

TEST(BrowserURLs, OnlyPlainHttpsAddressesMayBeOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.example/oauth/authorize?a=1&b=%20", true},
      {"https://openrouter.example/auth?callback_url=http://127.0.0.1:5/auth/callback", true},
      {"http://example.com/", false},
      {"http://127.0.0.1:8080/auth/callback", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com/", false},
      {"https://user:secret@example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--help", false},
      {"--help https://example.com/", false},
      {"", false},
  };
  for (const auto& [url, openable] : cases) EXPECT_EQ(isOpenableBrowserURL(url), openable) << url;
}

class XdgURLOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = directory.path() / "fake-xdg-open";
    record = directory.path() / "arguments";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << record.string() << ".tmp\"\nmv \"" << record.string() << ".tmp\" \""
                          << record.string() << "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // The arguments the opener received, one per line, once it has run.
  std::optional<std::string> recordedArguments() {
    if (!testing::waitUntil([&] { return std::filesystem::exists(record); })) return std::nullopt;
    std::stringstream text;
    text << std::ifstream(record).rdbuf();
    return text.str();
  }

  TemporaryDirectory directory;
  std::filesystem::path script;
  std::filesystem::path record;
};

TEST_F(XdgURLOpenerTest, PassesTheAddressAsOneArgumentWithoutAShell) {
  XdgURLOpener opener(script.string());
  const std::string url = "https://example.com/x?a=$(touch%20pwned)&b=`id`;c=|d";
  opener.open(url);
  EXPECT_EQ(recordedArguments(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "pwned"));
}

TEST_F(XdgURLOpenerTest, RefusesOtherSchemesWithoutStartingAnything) {
  XdgURLOpener opener(script.string());
  EXPECT_THROW(opener.open("file:///etc/passwd"), BrowserOpenError);
  EXPECT_THROW(opener.open("http://example.com/"), BrowserOpenError);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The introduction's support address is opened by the same opener as a web page, under the one rule the
// settings window's filter also uses: a plain mail address only.
TEST_F(XdgURLOpenerTest, OpensAPlainMailAddressAndNothingMoreOfMailto) {
  XdgURLOpener opener(script.string());
  EXPECT_THROW(opener.open("mailto:support@glossweave.org?attach=/home/user/.ssh/id_rsa"), BrowserOpenError);
  EXPECT_THROW(opener.open("mailto:a@b.org,c@d.org"), BrowserOpenError);
  EXPECT_TRUE(isOpenableLink("mailto:support@glossweave.org", LinkKind::contact));
  EXPECT_FALSE(isOpenableLink("mailto:support@glossweave.org", LinkKind::web));
  opener.open("mailto:support@glossweave.org");
  EXPECT_EQ(recordedArguments(), "mailto:support@glossweave.org\n");
}

// The opener stands in for a browser that stays open after the sign-in: whatever it inherits outlives
// the attempt. It gets the standard descriptors and nothing else, though the callback server listens
// and holds a connection while it starts.
TEST_F(XdgURLOpenerTest, TheOpenerGetsOnlyTheStandardDescriptors) {
  ManualExecutor executor;
  LoopbackCallbackServer server("state", std::nullopt, std::chrono::seconds(60));
  const std::string address = testing::runToEnd(executor, server.start());
  const auto port =
      static_cast<std::uint16_t>(std::stoi(address.substr(std::string("http://127.0.0.1:").size())));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);

  // The script records its process and becomes a long-lived program, as a browser would.
  const auto pidFile = directory.path() / "pid";
  const auto opener = directory.path() / "descriptor-opener";
  std::ofstream(opener) << "#!/bin/sh\necho $$ > \"" << pidFile.string() << ".tmp\"\nmv \""
                        << pidFile.string() << ".tmp\" \"" << pidFile.string() << "\"\nexec sleep 30\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  XdgURLOpener(opener.string()).open("https://example.com/");

  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(pidFile); }));
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  const auto program = [&] {
    std::string name;
    std::ifstream(std::filesystem::path("/proc") / std::to_string(child) / "comm") >> name;
    return name;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return program() == "sleep"; }));
  const auto inherited = testing::inheritedDescriptors(child);
  ::kill(child, SIGKILL);
  ::close(client);

  for (const auto& [fd, target] : inherited) EXPECT_LE(fd, 2) << "descriptor " << fd << " -> " << target;
}

// An opener that finds no browser, or whose browser fails at once, ends with a status other than 0:
// that is reported. One that ends well showed the page.
TEST_F(XdgURLOpenerTest, AnOpenerThatSoonEndsInFailureIsReported) {
  struct Case {
    const char* name;
    const char* body;
    bool reported;
  };
  const Case cases[] = {{"no browser", "exit 3", true},
                        {"the browser failed", "sleep 0.2; exit 4", true},
                        {"shown", "exit 0", false},
                        {"shown after a while", "sleep 0.5", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opener = directory.path() / (std::string("opener-") + std::to_string(&c - cases));
    const auto ended = directory.path() / (std::string("ended-") + std::to_string(&c - cases));
    // The body runs in a child shell, so that the script itself ends as the body made it end and then
    // says so.
    std::ofstream(opener) << "#!/bin/sh\n(" << c.body << ")\nstatus=$?\ntouch \"" << ended.string()
                          << "\"\nexit $status\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    std::atomic<int> failures = 0;
    XdgURLOpener(opener.string()).openWatched("https://example.com/", [&failures] { ++failures; });
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(ended); }));
    // The report comes from the thread that reaps the opener, just after it ended.
    EXPECT_EQ(testing::waitUntil([&] { return failures.load() > 0; }, std::chrono::milliseconds(500)),
              c.reported);
    EXPECT_LE(failures.load(), 1);
  }
}

TEST_F(XdgURLOpenerTest, AMissingOpenerIsReported) {
  XdgURLOpener opener((directory.path() / "no-such-program").string());
  EXPECT_THROW(opener.open("https://example.com/"), BrowserOpenError);
}

}  // namespace
}  // namespace glossweave
