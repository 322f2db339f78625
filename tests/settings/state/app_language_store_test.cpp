#include "settings/app_language_store.h"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

#include <string>
#include <vector>

#include "localization/l10n.h"

namespace glossweave {
namespace {

class AppLanguageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { L10n::configure("en", {}); }
  void TearDown() override { L10n::configure("en", {}); }

  std::unique_ptr<AppLanguageStore> make(UserDefaults* preferences) {
    auto store = std::make_unique<AppLanguageStore>(preferences, [this] { return system; });
    store->setOnChange([this] { ++changes; });
    return store;
  }

  InMemoryUserDefaults defaults;
  std::vector<std::string> system{"ko-KR"};
  int changes = 0;
};

struct StoredCodeCase {
  const char* name;
  const char* stored;
  std::optional<std::string> selection;
  const char* resolved;
};

void PrintTo(const StoredCodeCase& c, std::ostream* os) {
  *os << c.name;
}

class StoredCodeTest : public AppLanguageStoreTest, public ::testing::WithParamInterface<StoredCodeCase> {};

TEST_P(StoredCodeTest, OnlyAnExactManifestIdIsAdopted) {
  defaults.setValue(AppLanguageStore::kPreferenceKey, std::string(GetParam().stored));
  auto owner = make(&defaults);
  AppLanguageStore& store = *owner;
  EXPECT_EQ(store.selection(), GetParam().selection);
  EXPECT_EQ(L10n::resolvedLanguageCode(), GetParam().resolved);
  EXPECT_EQ(store.revision(), 0u);
  EXPECT_EQ(changes, 0);
  // A value the store ignored stays where it was.
  EXPECT_EQ(defaults.string(AppLanguageStore::kPreferenceKey), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Table, StoredCodeTest,
                         ::testing::Values(StoredCodeCase{"Arabic", "ar", "ar", "ar"},
                                           StoredCodeCase{"UpperCase", "AR", std::nullopt, "ko"},
                                           StoredCodeCase{"Region", "ar-EG", std::nullopt, "ko"},
                                           StoredCodeCase{"NoLongerListed", "ja", std::nullopt, "ko"},
                                           StoredCodeCase{"System", "system", std::nullopt, "ko"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppLanguageStoreTest, ARealChoiceIsStoredAndRaisesTheRevisionOnce) {
  auto owner = make(&defaults);
  AppLanguageStore& store = *owner;
  store.select("ar");
  EXPECT_EQ(store.revision(), 1u);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(defaults.string(AppLanguageStore::kPreferenceKey), "ar");
  EXPECT_TRUE(L10n::isRightToLeft());

  store.select("ar");  // unchanged
  store.select("xx");  // not supported
  store.select(std::string("AR"));
  EXPECT_EQ(store.revision(), 1u);
  EXPECT_EQ(changes, 1);

  store.select(std::nullopt);  // follow the system again
  EXPECT_EQ(store.revision(), 2u);
  EXPECT_FALSE(defaults.contains(AppLanguageStore::kPreferenceKey));
  EXPECT_EQ(L10n::resolvedLanguageCode(), "ko");
  store.select(std::nullopt);
  EXPECT_EQ(store.revision(), 2u);
  EXPECT_EQ(changes, 2);
}

TEST_F(AppLanguageStoreTest, TheSystemIsFollowedOnlyWhileNothingIsChosen) {
  auto owner = make(&defaults);
  AppLanguageStore& store = *owner;
  store.refreshSystemLanguage();  // nothing changed
  EXPECT_EQ(store.revision(), 0u);

  system = {"ar-SA"};
  store.refreshSystemLanguage();
  EXPECT_EQ(store.revision(), 1u);
  EXPECT_EQ(L10n::resolvedLanguageCode(), "ar");

  system = {"ar-EG"};  // same language, another locale
  store.refreshSystemLanguage();
  EXPECT_EQ(store.revision(), 2u);

  store.select("en");
  system = {"ko"};
  store.refreshSystemLanguage();
  EXPECT_EQ(store.revision(), 3u);
  EXPECT_EQ(L10n::resolvedLanguageCode(), "en");
  EXPECT_EQ(changes, 3);
}

TEST_F(AppLanguageStoreTest, WithoutDefaultsNothingIsStored) {
  auto owner = make(nullptr);
  AppLanguageStore& store = *owner;
  store.select("ko");
  EXPECT_EQ(store.selection(), "ko");
  EXPECT_EQ(store.revision(), 1u);
}

}  // namespace
}  // namespace glossweave
