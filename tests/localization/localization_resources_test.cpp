#include "localization/localization_resources.h"

#include "support/test_paths.h"

#include <gtest/gtest.h>

namespace glossweave {
namespace {

TEST(LocalizationResourcesTest, FindsTheBundleBesideTheExecutablesFolder) {
  testing::TemporaryDirectory prefix;
  std::filesystem::create_directories(prefix.path() / "bin");
  EXPECT_THROW(LocalizationResources::resolve(prefix.path() / "bin" / "glossweave"),
               LocalizationResourceError);

  std::filesystem::create_directories(prefix.path() / "share" / "glossweave" / "localization");
  EXPECT_EQ(LocalizationResources::resolve(prefix.path() / "bin" / "glossweave"),
            prefix.path() / "share" / "glossweave" / "localization");
}

TEST(LocalizationResourcesTest, TheBuildLaysOutTheBundleForItsPrograms) {
  const auto& bundle = LocalizationResources::defaultBundle();
  EXPECT_EQ(bundle, (testing::binaryDir() / "share" / "glossweave" / "localization").lexically_normal());
  EXPECT_TRUE(std::filesystem::exists(bundle / "SupportedLanguages.json"));
}

}  // namespace
}  // namespace glossweave
