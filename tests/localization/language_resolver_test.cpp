/*
 * Drives LanguageResolver from a chosen language and a list of preferred ones to a language code
 * and an ICU locale, and checks how manifests are read. The resolution cases are rows of a table,
 * and each row runs through one parameterised test that builds a resolver, takes a snapshot and
 * compares both results. The manifest tests pass text straight to fromManifest, or go through
 * fromBundle with a temporary directory. Each test builds its own resolver, so rows can be added
 * in any order.
 */
#include "localization/language_resolver.h"

#include "bundle_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace glossweave {
namespace {

using ::testing::ElementsAre;

// The rows below depend on this list. "nb", "he" and "fil" must be present for the old codes "no",
// "iw" and "tl" to land on, while "fr" and "de" must stay out: the row with "fr-CA" and "ja"
// expects the first to be passed over.
LanguageResolver makeResolver() {
  return LanguageResolver({{"en", "English"},
                           {"ko", "한국어"},
                           {"ar", "العربية"},
                           {"ja", "日本語"},
                           {"nb", "Norsk bokmål"},
                           {"he", "עברית"},
                           {"fil", "Filipino"}});
}

struct ResolutionCase {
  std::optional<std::string> chosen;
  std::vector<std::string> preferred;
  std::string code;
  // Written with hyphens even where the input has underscores, since it is parsed as a language
  // tag: "en_US" goes in and "en-US" is expected.
  std::string localeTag;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResolutionCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ResolutionCase& c, std::ostream* out) {
  *out << "chosen=" << (c.chosen ? "\"" + *c.chosen + "\"" : "none") << " preferred=[";
  for (const auto& p : c.preferred) *out << p << " ";
  *out << "]";
}

class LanguageResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(LanguageResolutionTest, ResolvesCodeAndLocale) {
  const auto& c = GetParam();
  // The resolver is a temporary that is gone after this statement, so the snapshot must not refer
  // back into it.
  auto snapshot = makeResolver().snapshot(c.chosen, c.preferred);
  EXPECT_EQ(snapshot.code, c.code);
  UErrorCode status = U_ZERO_ERROR;
  auto expected = icu::Locale::forLanguageTag(c.localeTag, status);
  // Stops here if the row itself holds a malformed tag, before a bad expected locale is compared.
  ASSERT_TRUE(U_SUCCESS(status));
  // getName returns a C string, so the text has to be compared and not the pointers.
  EXPECT_STREQ(snapshot.locale.getName(), expected.getName());
}

// Code and locale are separate results. "ko-KR" gives the code "ko" but keeps its region in the
// locale, and "no-NO" gives "nb" with the locale still "no-NO". A bare "no" has the locale "nb" as
// well.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageResolutionTest,
    ::testing::Values(
        // Nothing to go on: English.
        ResolutionCase{std::nullopt, {}, "en", "en"}, ResolutionCase{"system", {}, "en", "en"},
        // "system" in any case, with blanks around it, follows the preferred languages.
        ResolutionCase{"  SYSTEM \n", {"ko-KR"}, "ko", "ko-KR"}, ResolutionCase{" \t", {"ar"}, "ar", "ar"},
        // An explicit choice the manifest lacks gives English, never a preferred language.
        ResolutionCase{"fr", {"ko"}, "en", "en"},
        // A supported code in capitals: the code in lower case, the locale from the code.
        ResolutionCase{"  KO  ", {"ar"}, "ko", "ko"}, ResolutionCase{"EN_gb", {}, "en", "en-GB"},
        ResolutionCase{std::nullopt, {"en_US"}, "en", "en-US"},
        // Old codes.
        ResolutionCase{std::nullopt, {"no-NO"}, "nb", "no-NO"},
        ResolutionCase{std::nullopt, {"no"}, "nb", "nb"}, ResolutionCase{std::nullopt, {"iw"}, "he", "he"},
        ResolutionCase{std::nullopt, {"tl_PH"}, "fil", "tl-PH"},
        // Chinese: script beats region; never compared with the manifest.
        ResolutionCase{std::nullopt, {"zh-Hans-HK"}, "zh-Hans", "zh-Hans-HK"},
        ResolutionCase{std::nullopt, {"zh-HK"}, "zh-Hant", "zh-HK"},
        ResolutionCase{std::nullopt, {"zh_MO"}, "zh-Hant", "zh-MO"},
        ResolutionCase{std::nullopt, {"zh"}, "zh-Hans", "zh-Hans"},
        ResolutionCase{std::nullopt, {"zh-SG"}, "zh-Hans", "zh-SG"},
        ResolutionCase{std::nullopt, {"zh-Hant-CN"}, "zh-Hant", "zh-Hant-CN"},
        // Portuguese likewise.
        ResolutionCase{std::nullopt, {"pt"}, "pt-PT", "pt-PT"},
        ResolutionCase{std::nullopt, {"pt-AO"}, "pt-PT", "pt-AO"},
        ResolutionCase{std::nullopt, {"pt_BR"}, "pt-BR", "pt-BR"},
        // The first candidate that matches wins; empty and unknown ones are passed over.
        ResolutionCase{std::nullopt, {"fr-CA", "ja"}, "ja", "ja"},
        ResolutionCase{std::nullopt, {"", "--", "_", "xx", "ar-EG", "ko"}, "ar", "ar-EG"},
        ResolutionCase{std::nullopt, {"fr", "de"}, "en", "en"}));

TEST(LanguageResolverTest, KeepsManifestOrderAndCodes) {
  auto resolver = LanguageResolver::fromManifest(testing::BundleFixture::kManifest);
  EXPECT_THAT(resolver.supported(),
              ElementsAre(SupportedLanguage{"en", "English"}, SupportedLanguage{"ko", "한국어"},
                          SupportedLanguage{"ar", "العربية"}, SupportedLanguage{"ja", "日本語"}));
  // codes() is sorted, unlike supported(), and ElementsAre checks the order.
  EXPECT_THAT(resolver.codes(), ElementsAre("ar", "en", "ja", "ko"));
}

TEST(LanguageResolverTest, RejectsBrokenManifests) {
  // From the fourth entry on, each is valid JSON with a single fault, so an entry that gets
  // accepted points to the one rule that was lost.
  const char* broken[] = {
      "",
      "not json",
      "[]",
      R"({"languages": [{"id": "en", "nativeName": "English"}]})",
      R"({"version": 2, "languages": [{"id": "en", "nativeName": "English"}]})",
      R"({"version": "1", "languages": [{"id": "en", "nativeName": "English"}]})",
      R"({"version": 1})",
      R"({"version": 1, "languages": {}})",
      R"({"version": 1, "languages": []})",
      R"({"version": 1, "languages": [{"id": "en", "nativeName": "English"}, {"id": "en", "nativeName": "E"}]})",
      R"({"version": 1, "languages": [{"id": "en"}]})",
      R"({"version": 1, "languages": [{"id": "en", "nativeName": 5}]})",
      R"({"version": 1, "languages": [{"id": "", "nativeName": "English"}]})",
      R"({"version": 1, "languages": [{"id": "en", "nativeName": ""}]})",
  };
  for (const char* manifest : broken) {
    // Parse and type errors must surface as LanguageManifestError too; another exception type
    // fails the check. The loop goes on after a failure, and the streamed text tells which
    // manifest it was.
    EXPECT_THROW(LanguageResolver::fromManifest(manifest), LanguageManifestError) << manifest;
  }
}

TEST(LanguageResolverTest, AcceptsWhatTheRulesAllow) {
  // Ids are compared exactly, a name of blanks is not empty, and other keys are ignored.
  auto resolver = LanguageResolver::fromManifest(
      R"({"version": 1, "extra": true, "languages": [{"id": "en", "nativeName": " ", "flag": "x"},
         {"id": "EN", "nativeName": "Shouting"}]})");
  // "en" and "EN" both count, so the duplicate check must not fold case.
  EXPECT_EQ(resolver.supported().size(), 2u);
}

TEST(LanguageResolverTest, ReadsTheBundleManifestOrFails) {
  testing::BundleFixture bundle;
  EXPECT_EQ(LanguageResolver::fromBundle(bundle.path()).supported().size(), 4u);
  // The second fromBundle call has to look at the disk again, and a missing file is reported with
  // the same type as broken text.
  std::filesystem::remove(bundle.path() / "SupportedLanguages.json");
  EXPECT_THROW(LanguageResolver::fromBundle(bundle.path()), LanguageManifestError);
}

TEST(SupportedLanguageTest, JsonForm) {
  SupportedLanguage korean{"ko", "한국어"};
  nlohmann::json json = korean;
  EXPECT_EQ(json, nlohmann::json::parse(R"({"id": "ko", "nativeName": "한국어"})"));
  EXPECT_EQ(json.get<SupportedLanguage>(), korean);
  // A direct conversion throws the JSON library's own exception, whereas fromManifest reports the
  // same missing name as LanguageManifestError.
  EXPECT_THROW(nlohmann::json::parse(R"({"id": "ko"})").get<SupportedLanguage>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace glossweave
