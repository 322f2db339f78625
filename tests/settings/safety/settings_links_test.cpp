#include "settings/settings_actions.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace glossweave {
namespace {

struct LinkCase {
  const char* url;
  bool web;
  bool contact;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.url;
}

class SettingsLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SettingsLinkTest, OnlyHttpsAndTheContactMailtoReachTheOpener) {
  std::vector<std::string> opened;
  const SettingsActions actions{[&](std::string url) { opened.push_back(std::move(url)); }, nullptr, nullptr};
  const LinkCase& c = GetParam();
  EXPECT_EQ(openSettingsLink(actions, c.url, SettingsLinkKind::web), c.web);
  EXPECT_EQ(openSettingsLink(actions, c.url, SettingsLinkKind::contact), c.contact);
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(c.web) + static_cast<std::size_t>(c.contact));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsLinkTest,
    ::testing::Values(LinkCase{"https://openrouter.ai/activity", true, true},
                      LinkCase{"https://ollama.com/settings/keys?tab=1", true, true},
                      LinkCase{"http://openrouter.ai/activity", false, false},
                      LinkCase{"file:///etc/passwd", false, false},
                      LinkCase{"javascript:alert(1)", false, false},
                      LinkCase{"ftp://example.com/x", false, false},
                      LinkCase{"https://user:secret@example.com/", false, false},
                      LinkCase{"https://example.com/a b", false, false},
                      LinkCase{"https://example.com/\n--help", false, false},
                      LinkCase{"--new-window https://example.com", false, false},
                      LinkCase{"mailto:support@glossweave.org", false, true},
                      LinkCase{"MAILTO:support@glossweave.org", false, true},
                      LinkCase{"mailto:support@glossweave.org?attach=/home/user/.ssh/id_rsa", false, false},
                      LinkCase{"mailto:a@b.org,c@d.org", false, false}, LinkCase{"mailto:", false, false},
                      LinkCase{"", false, false}));

TEST(SettingsLinkOpenerTest, NoOpenerOpensNothing) {
  EXPECT_FALSE(openSettingsLink(SettingsActions{}, "https://example.com", SettingsLinkKind::web));
}

}  // namespace
}  // namespace glossweave
