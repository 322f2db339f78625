/*
 * Checks how the preferred languages are derived from environment variables, using a lookup
 * function over a map so that the process's real environment plays no part.
 */
#include "localization/system_languages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace glossweave {
namespace {

using ::testing::ElementsAreArray;

// LANGUAGE is split at colons, empty parts are dropped, and the charset and modifier are cut, so
// "en_US.utf8@euro" gives "en_US"; the locale's language follows. An empty LC_ALL passes the
// choice on to LC_MESSAGES, but "C" is a choice and yields nothing.
TEST(SystemLanguagesTest, ReadsTheEnvironmentInOrder) {
  const struct {
    std::map<std::string, std::string> environment;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "ko_KR.UTF-8"}}, {"ko_KR"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANGUAGE", "ar_EG:fr::en_US.utf8@euro"}, {"LANG", "ko_KR.UTF-8"}},
       {"ar_EG", "fr", "en_US", "ko_KR"}},
      // The C library's choice: LC_ALL over LC_MESSAGES over LANG; only the one chosen counts.
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "ar"}}, {"ja_JP"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "ko_KR@latin"}, {"LANG", "ar"}}, {"ko_KR"}},
      {{{"LC_ALL", "C"}, {"LANG", "ar"}}, {}},
      // Repeats are kept once.
      {{{"LANGUAGE", "ko:ko"}, {"LANG", "ko.UTF-8"}}, {"ko"}},
  };
  for (const auto& c : cases) {
    // Answers as getenv does, with null for an unset variable, which keeps unset apart from set
    // but empty.
    auto languages = preferredLanguagesFromEnvironment([&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_THAT(languages, ElementsAreArray(c.expected));
  }
}

}  // namespace
}  // namespace glossweave
