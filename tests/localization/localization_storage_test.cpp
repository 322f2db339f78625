#include "localization/localization_storage.h"

#include "bundle_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace glossweave {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

std::string utf16LittleEndian(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

class LocalizationStorageTest : public ::testing::Test {
 protected:
  LocalizationStorageTest() {
    bundle_.writeTable("en.lproj", "Localizable", R"(
"greeting" = "Hello";
"only.english" = "English only";
"count" = "%d files, %.1f MB";
"percent" = "100%% and %d";)");
    bundle_.writeTable("en.lproj", "Errors", R"("provider.authentication" = "Sign in again.";)");
    bundle_.writeTable("ko.lproj", "Localizable", R"(
"greeting" = "안녕하세요";
"count" = "파일 %d개, %.1f MB";)");
    // Arabic is stored as UTF-16, as some translation tools write it.
    bundle_.writeTable(
        "ar.lproj", "Localizable",
        utf16LittleEndian(u"\"greeting\" = \"مرحبا\";\n\"count\" = \"%d ملفات، %.1f م.ب\";\n"));
    // Japanese has a folder but no Localizable table, and a table that does not parse.
    bundle_.writeTable("ja.lproj", "Errors", R"("provider.authentication" = "broken)");
  }

  LocalizationStorage make(std::vector<std::string> preferred) {
    return LocalizationStorage(bundle_.path(), preferred);
  }

  static std::vector<TableKey> keys(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<TableKey> result;
    for (auto [language, table] : pairs) result.push_back({language, table});
    return result;
  }

  testing::BundleFixture bundle_;
};

TEST_F(LocalizationStorageTest, FallsBackToEnglishThenToTheKey) {
  auto storage = make({"ko-KR"});
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "안녕하세요");
  EXPECT_EQ(storage.string("only.english", "Localizable", {}), "English only");
  EXPECT_EQ(storage.string("missing.key", "Localizable", {}), "missing.key");
  EXPECT_EQ(storage.string("provider.authentication", "Errors", {}), "Sign in again.");
  // The table name is part of the key: Errors does not see Localizable's texts.
  EXPECT_EQ(storage.string("greeting", "Errors", {}), "greeting");

  // With arguments, a missing key is itself the format.
  const FormatArgument five[] = {std::int64_t{5}};
  EXPECT_EQ(storage.string("missing %d", "Localizable", five), "missing 5");
  // Without arguments, nothing is processed.
  EXPECT_EQ(storage.string("percent", "Localizable", {}), "100%% and %d");
  EXPECT_EQ(storage.string("percent", "Localizable", five), "100% and 5");
}

TEST_F(LocalizationStorageTest, EnglishLooksInTheSameTableTwice) {
  auto storage = make({"en_US"});
  EXPECT_EQ(storage.string("missing.key", "Localizable", {}), "missing.key");
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "Hello");
  EXPECT_THAT(storage.cachedTables(), UnorderedElementsAre(TableKey{"en", "Localizable"}));
}

TEST_F(LocalizationStorageTest, MissingOrBrokenTableIsCachedEmpty) {
  auto storage = make({"ja"});
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "Hello");
  EXPECT_EQ(storage.string("provider.authentication", "Errors", {}), "Sign in again.");
  EXPECT_THAT(storage.cachedTables(), Contains(TableKey{"ja", "Localizable"}));
  EXPECT_THAT(*storage.strings("ja", "Errors"), IsEmpty());

  // The empty table stays cached: a file that appears later is not looked for again.
  bundle_.writeTable("ja.lproj", "Localizable", R"("greeting" = "こんにちは";)");
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "Hello");
}

TEST_F(LocalizationStorageTest, FindsFoldersWhateverTheirLetterCase) {
  bundle_.writeTable("ZH-hans.lproj", "Localizable", R"("greeting" = "你好";)");
  auto storage = make({"zh-CN"});
  EXPECT_EQ(storage.snapshot().code, "zh-Hans");
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "你好");
  // A language without a folder reads as empty tables.
  storage.configure("pt-BR", {});
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "Hello");
}

TEST_F(LocalizationStorageTest, ConfigurePrunesEveryLanguageButTheNewOneAndEnglish) {
  auto storage = make({"ko"});
  storage.string("greeting", "Localizable", {});
  storage.string("only.english", "Localizable", {});
  storage.string("x", "Errors", {});
  EXPECT_THAT(storage.cachedTables(),
              UnorderedElementsAre(TableKey{"ko", "Localizable"}, TableKey{"en", "Localizable"},
                                   TableKey{"ko", "Errors"}, TableKey{"en", "Errors"}));

  storage.configure("ar", {});
  EXPECT_EQ(storage.snapshot().code, "ar");
  EXPECT_THAT(storage.cachedTables(),
              UnorderedElementsAre(TableKey{"en", "Localizable"}, TableKey{"en", "Errors"}));
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "مرحبا");
  EXPECT_THAT(storage.cachedTables(), Contains(TableKey{"ar", "Localizable"}));

  // "system" follows the preferred languages given now.
  std::vector<std::string> preferred{"ko-KR"};
  storage.configure("  System ", preferred);
  EXPECT_EQ(storage.snapshot().code, "ko");
  EXPECT_THAT(storage.cachedTables(), Not(Contains(TableKey{"ar", "Localizable"})));
}

TEST_F(LocalizationStorageTest, TablesOfOtherLanguagesAreReturnedButNotKept) {
  auto storage = make({"ko"});
  EXPECT_EQ(storage.strings("ar", "Localizable")->at("greeting"), "مرحبا");
  EXPECT_THAT(storage.cachedTables(), Not(Contains(TableKey{"ar", "Localizable"})));
  // The table key keeps the code as given; the folder is found through its lower-cased form.
  EXPECT_EQ(storage.strings("KO", "Localizable")->at("greeting"), "안녕하세요");
  EXPECT_THAT(storage.cachedTables(), Not(Contains(TableKey{"KO", "Localizable"})));
}

TEST_F(LocalizationStorageTest, FormatsArgumentsInTheSnapshotsLocale) {
  const FormatArgument arguments[] = {std::int64_t{12}, 1234.5};
  auto storage = make({"ko"});
  EXPECT_EQ(storage.string("count", "Localizable", arguments), "파일 12개, 1234.5 MB");
  storage.configure("ar", {});
  EXPECT_EQ(storage.string("count", "Localizable", arguments), "١٢ ملفات، ١٢٣٤٫٥ م.ب");
  EXPECT_TRUE(storage.snapshot().locale.isRightToLeft());
  // The locale can be more specific than the code.
  storage.configure("de-AT", {});
  EXPECT_EQ(storage.snapshot().code, "en");
  std::vector<std::string> preferred{"en_DE"};
  storage.configure(std::nullopt, preferred);
  EXPECT_EQ(storage.string("count", "Localizable", arguments), "12 files, 1234,5 MB");
}

// Lookups and language changes from several threads: every text is entirely of one language, its
// words and its digits alike, whatever configure does meanwhile.
TEST_F(LocalizationStorageTest, ConcurrentLookupsStayConsistent) {
  auto storage = make({"ko"});
  const FormatArgument arguments[] = {std::int64_t{12}, 1234.5};
  const std::string korean = "파일 12개, 1234.5 MB";
  const std::string arabic = "١٢ ملفات، ١٢٣٤٫٥ م.ب";
  std::atomic<bool> stop = false;
  std::atomic<int> inconsistent = 0;

  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto text = storage.string("count", "Localizable", arguments);
        auto english = storage.string("only.english", "Localizable", {});
        if ((text != korean && text != arabic) || english != "English only") ++inconsistent;
      }
    });
  }
  std::thread configurer([&] {
    for (int i = 0; i < 300; ++i) storage.configure(i % 2 == 0 ? "ar" : "ko", {});
    stop = true;
  });
  configurer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(inconsistent, 0);
  EXPECT_EQ(storage.snapshot().code, "ko");
  EXPECT_EQ(storage.string("greeting", "Localizable", {}), "안녕하세요");
}

using LocalizationStorageDeathTest = LocalizationStorageTest;

TEST_F(LocalizationStorageDeathTest, BrokenBundleStopsTheProcess) {
  // The process runs no other thread here, so the dying child is a plain fork: the bundles are made
  // once, by this process, and removed by it (a re-executed child would make its own and leave them
  // behind when it stops).
  GTEST_FLAG_SET(death_test_style, "fast");
  std::vector<std::string> preferred;

  testing::BundleFixture noManifest;
  std::filesystem::remove(noManifest.path() / "SupportedLanguages.json");
  EXPECT_DEATH(LocalizationStorage(noManifest.path(), preferred),
               "localisation bundle .* is broken.*cannot read");

  testing::BundleFixture wrongVersion(
      R"({"version": 2, "languages": [{"id": "en", "nativeName": "English"}]})");
  EXPECT_DEATH(LocalizationStorage(wrongVersion.path(), preferred), "version is 2, not 1");

  testing::BundleFixture duplicateFolders;
  duplicateFolders.writeTable("en.lproj", "Localizable", "");
  duplicateFolders.writeTable("EN.lproj", "Localizable", "");
  EXPECT_DEATH(LocalizationStorage(duplicateFolders.path(), preferred), "\"en\" but for letter case");

  EXPECT_DEATH(LocalizationStorage(bundle_.path() / "missing", preferred), "is broken");
}

}  // namespace
}  // namespace glossweave
