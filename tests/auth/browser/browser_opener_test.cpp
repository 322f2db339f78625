// Opening pages in the browser: only https addresses reach the opener, always as one argument.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "auth/browser_opener.h"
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
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(record)) return std::nullopt;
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

TEST_F(XdgURLOpenerTest, AMissingOpenerIsReported) {
  XdgURLOpener opener((directory.path() / "no-such-program").string());
  EXPECT_THROW(opener.open("https://example.com/"), BrowserOpenError);
}

}  // namespace
}  // namespace glossweave
