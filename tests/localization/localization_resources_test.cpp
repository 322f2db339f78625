/*
 * Checks how the localisation bundle is located from a program's path, then inspects the bundle
 * that the build lays out. The later tests read that real bundle through defaultBundle(), so they
 * depend on the build having put its files in place. The tables are compared by key only, with
 * English as the reference.
 */
#include "localization/localization_resources.h"

#include <fstream>
#include <iterator>
#include <set>

#include "localization/strings_file.h"

#include "support/test_paths.h"

#include <gtest/gtest.h>

namespace glossweave {
namespace {

TEST(LocalizationResourcesTest, FindsTheBundleBesideTheExecutablesFolder) {
  testing::TemporaryDirectory prefix;
  std::filesystem::create_directories(prefix.path() / "bin");
  // The program file itself is never created, so resolve works from its path alone; what decides
  // between throwing and answering is whether the share folder exists.
  EXPECT_THROW(LocalizationResources::resolve(prefix.path() / "bin" / "glossweave"),
               LocalizationResourceError);

  std::filesystem::create_directories(prefix.path() / "share" / "glossweave" / "localization");
  EXPECT_EQ(LocalizationResources::resolve(prefix.path() / "bin" / "glossweave"),
            prefix.path() / "share" / "glossweave" / "localization");
}

TEST(LocalizationResourcesTest, TheBuildLaysOutTheBundleForItsPrograms) {
  const auto& bundle = LocalizationResources::defaultBundle();
  // Paths compare element by element, so a "." or ".." left in the expected side would fail the
  // match even for the same folder.
  EXPECT_EQ(bundle, (testing::binaryDir() / "share" / "glossweave" / "localization").lexically_normal());
  EXPECT_TRUE(std::filesystem::exists(bundle / "SupportedLanguages.json"));
}

// Every shipped table parses, and every language offers exactly the keys of English: a key missing in
// one language would silently show English there, and a key only in a translation is never shown.
TEST(LocalizationResourcesTest, EveryLanguageShipsTheKeysOfEnglish) {
  const auto& bundle = LocalizationResources::defaultBundle();
  auto keysOf = [&](const std::string& language, const std::string& table) {
    std::ifstream file(bundle / (language + ".lproj") / (table + ".strings"), std::ios::binary);
    // An unopened file gives no bytes, and empty text parses as a valid empty table, so the parse
    // check below would not notice it.
    EXPECT_TRUE(file) << language << "/" << table;
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto parsed = parseStringsFile(bytes);
    EXPECT_TRUE(parsed) << language << "/" << table << " does not parse";
    std::set<std::string> keys;
    if (parsed) {
      for (const auto& entry : *parsed) keys.insert(entry.first);
    }
    return keys;
  };
  for (const std::string table : {"Localizable", "Errors", "Updates"}) {
    const auto english = keysOf("en", table);
    for (const std::string language : {"ko", "ar"}) {
      // Sets ignore the order of entries, and equality catches both a missing key and an extra
      // one.
      EXPECT_EQ(keysOf(language, table), english) << language << "/" << table;
    }
  }
}

}  // namespace
}  // namespace glossweave
