/*
 * Checks how language folders become an index keyed by lower-cased name, built either by scanning
 * a bundle folder or from a list of paths. Lookups accept other letter cases, while the path
 * handed back keeps the folder's own spelling. When no index can be built, a
 * LocalizationDirectoryError is thrown whose kind tells a name clash from an absent folder.
 */
#include "localization/localization_directory_index.h"

#include "bundle_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace glossweave {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

TEST(LocalizationDirectoryIndexTest, IndexesLanguageFoldersByLowerCasedName) {
  testing::BundleFixture bundle;
  bundle.writeTable("en.lproj", "Localizable", "");
  bundle.writeTable("zh-Hans.LPROJ", "Localizable", "");
  bundle.writeFile("ko.lproj", "a file, not a folder");
  bundle.writeTable("Base.notlproj", "Localizable", "");
  // pt-BR.lproj holds no table and is still indexed, while nested.lproj inside it is not: only
  // direct children of the bundle count.
  std::filesystem::create_directories(bundle.path() / "pt-BR.lproj" / "nested.lproj");

  auto index = LocalizationDirectoryIndex::fromBundle(bundle.path());
  EXPECT_THAT(index.directories(), ElementsAre(Key("en"), Key("pt-br"), Key("zh-hans")));
  EXPECT_EQ(index.directory("zh-Hans"), bundle.path() / "zh-Hans.LPROJ");
  EXPECT_EQ(index.directory("PT-br"), bundle.path() / "pt-BR.lproj");
  EXPECT_EQ(index.directory("ko"), std::nullopt);
}

TEST(LocalizationDirectoryIndexTest, RejectsFoldersEqualButForCase) {
  try {
    LocalizationDirectoryIndex::fromDirectories({"/b/zh-Hans.lproj", "/b/en.lproj", "/c/ZH-HANS.lproj/"});
    FAIL() << "expected duplicateLanguage";
  } catch (const LocalizationDirectoryError& error) {
    EXPECT_EQ(error.kind(), LocalizationDirectoryError::Kind::duplicateLanguage);
    // The error carries the lower-cased key, not either folder's spelling. The clash is found
    // although the parents differ and one path ends in a slash.
    EXPECT_EQ(error.language(), "zh-hans");
  }
}

TEST(LocalizationDirectoryIndexTest, MissingBundleFolder) {
  testing::BundleFixture bundle;
  try {
    LocalizationDirectoryIndex::fromBundle(bundle.path() / "absent");
    FAIL() << "expected missingResourceDirectory";
  } catch (const LocalizationDirectoryError& error) {
    EXPECT_EQ(error.kind(), LocalizationDirectoryError::Kind::missingResourceDirectory);
  }
}

}  // namespace
}  // namespace glossweave
