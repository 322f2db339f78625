/*
 * Exercises the static L10n facade against the languages it finds by itself, with no fixture
 * bundle. Tests that need a certain language call configure first and then query. That setting is
 * process-wide and outlives a test, so TearDown puts English back and no test depends on the one
 * before it.
 */
#include "localization/l10n.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glossweave {
namespace {

using ::testing::ElementsAre;

// The facade over the bundle the build ships.
class L10nTest : public ::testing::Test {
 protected:
  void TearDown() override { L10n::configure("en", {}); }
};

TEST_F(L10nTest, ShipsEnglishKoreanAndArabic) {
  EXPECT_THAT(L10n::supportedLanguages(),
              ElementsAre(SupportedLanguage{"en", "English"}, SupportedLanguage{"ko", "한국어"},
                          SupportedLanguage{"ar", "العربية"}));
}

TEST_F(L10nTest, ConfigureChangesLanguageLocaleAndDirection) {
  std::vector<std::string> preferred{"ar_SA.UTF-8", "ko"};
  L10n::configure("system", preferred);
  EXPECT_EQ(L10n::resolvedLanguageCode(), "ar");
  EXPECT_TRUE(L10n::isRightToLeft());

  L10n::configure("ko", preferred);
  EXPECT_EQ(L10n::resolvedLanguageCode(), "ko");
  EXPECT_STREQ(L10n::locale().getLanguage(), "ko");
  EXPECT_FALSE(L10n::isRightToLeft());

  // An explicit choice that is not supported gives English, although "ar_SA.UTF-8" in the same
  // preferred list would have matched.
  L10n::configure("xx", preferred);
  EXPECT_EQ(L10n::resolvedLanguageCode(), "en");
}

TEST_F(L10nTest, LooksUpAndFormats) {
  L10n::configure("ar", {});
  EXPECT_EQ(L10n::string("test.no.such.key"), "test.no.such.key");
  // A missing key comes back unformatted, so %d and %% both survive.
  EXPECT_EQ(L10n::string("test.no.such.key %d%%", "Errors"), "test.no.such.key %d%%");
  EXPECT_EQ(L10n::string("%@: %d, %.1f", "Localizable", "name", 12, 2.5), "name: ١٢, ٢٫٥");
  EXPECT_EQ(L10n::string("%1$@ %2$@", "Updates", std::string("a"), std::string_view("b")), "a b");
}

}  // namespace
}  // namespace glossweave
