/*
 * Checks what the user is told when something goes wrong, and the value types behind it: failures,
 * translation errors, allowances and usage reports. An error's what() gives a key, and L10n turns
 * that key into text in the configured language. userMessage sits on top, showing the error's own
 * description if it has one and the general network text otherwise. The configured language is
 * shared by the whole process, so tests that read texts use a fixture that sets it.
 */
#include "core/domain/provider_failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/cancellation.h"
#include "core/domain/allowance.h"
#include "core/domain/translation_error.h"
#include "core/domain/usage_report.h"
#include "localization/l10n.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;
using Scope = ProviderFailure::LimitScope;

// English is set again afterwards because one test walks through all languages; TearDown also runs
// when an ASSERT ends that test early.
class ErrorTextTest : public ::testing::Test {
 protected:
  void SetUp() override { L10n::configure(std::string_view("en"), {}); }
  void TearDown() override { L10n::configure(std::string_view("en"), {}); }
};

TEST_F(ErrorTextTest, FailuresOfOneKindShareTheirTextButNotTheirEquality) {
  const auto retry = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  ProviderFailure withRetry(Kind::usageLimit, retry, "req_1", 429, Scope::connection);
  ProviderFailure plain = ProviderFailure::plain(Kind::usageLimit);
  EXPECT_EQ(withRetry.localizedDescription(), plain.localizedDescription());
  EXPECT_EQ(plain.localizedDescription(), L10n::string("provider.usageLimit", "Errors"));
  EXPECT_NE(withRetry, plain);
  EXPECT_EQ(withRetry, ProviderFailure(Kind::usageLimit, retry, "req_1", 429, Scope::connection));
  // Each of these two differs from withRetry in a single field, first the scope and then the
  // status, so each field is shown to count in the comparison.
  EXPECT_NE(withRetry, ProviderFailure(Kind::usageLimit, retry, "req_1", 429, Scope::model));
  EXPECT_NE(withRetry, ProviderFailure(Kind::usageLimit, retry, "req_1", 500, Scope::connection));
}

TEST(ProviderFailureTest, OnlyUsageAndCreditLimitsSendTheUserToTheUsagePage) {
  // Going through all kinds means a newly added one is expected not to need a usage review until
  // it is named here.
  for (Kind kind : allCases<Kind>()) {
    bool expected = kind == Kind::usageLimit || kind == Kind::creditsExhausted;
    EXPECT_EQ(ProviderFailure::plain(kind).requiresUsageReview(), expected) << rawValue(kind);
  }
}

TEST(ProviderFailureTest, RawValuesAreTheCaseNamesAndParseExactly) {
  EXPECT_EQ(fromRawValue<Kind>("usageLimit"), Kind::usageLimit);
  EXPECT_EQ(fromRawValue<Kind>("UsageLimit"), std::nullopt);
  EXPECT_EQ(fromRawValue<Kind>("usagelimit"), std::nullopt);
  EXPECT_EQ(rawValue(Kind::invalidConfiguration), "invalidConfiguration");
  EXPECT_EQ(rawValue(Scope::connection), "connection");
  // Fails as soon as a kind is added or removed.
  EXPECT_EQ(allCases<Kind>().size(), 12u);
  // what() names the key, never a service's text.
  EXPECT_STREQ(ProviderFailure::plain(Kind::refused).what(), "provider.refused");
}

TEST_F(ErrorTextTest, UserMessageShowsADescriptionOrTheNetworkText) {
  const std::string network = L10n::string("translation.network", "Errors");
  EXPECT_EQ(TranslationError::userMessage(TranslationError(TranslationError::Code::sourceTooLong)),
            "The selected text is too long to translate.");
  EXPECT_EQ(TranslationError::userMessage(ProviderFailure::plain(Kind::refused)),
            L10n::string("provider.refused", "Errors"));
  // A cancellation has no description of its own, so it falls back to the network text.
  EXPECT_EQ(TranslationError::userMessage(CancelledError()), network);
  // The exception's technical wording must not reach the user.
  EXPECT_EQ(TranslationError::userMessage(std::runtime_error("connection reset by peer")), network);
  EXPECT_EQ(TranslationError::userMessage(std::make_exception_ptr(ProviderFailure::plain(Kind::permission))),
            L10n::string("provider.permission", "Errors"));
  // Something thrown that is not a std::exception still has to give a message.
  EXPECT_EQ(TranslationError::userMessage(std::make_exception_ptr(42)), network);
  // Rethrowing a null exception_ptr is undefined, so this case has to be caught before any attempt
  // to unpack it.
  EXPECT_EQ(TranslationError::userMessage(std::exception_ptr()), network);
}

TEST(TranslationErrorTest, ComparesByCase) {
  using Code = TranslationError::Code;
  EXPECT_EQ(TranslationError(Code::emptySource), TranslationError(Code::emptySource));
  EXPECT_FALSE(TranslationError(Code::emptySource) == TranslationError(Code::sourceTooLong));
  // Lookup in the set works only if the hash agrees with equality.
  std::unordered_set<TranslationError> seen{TranslationError(Code::emptySource)};
  EXPECT_TRUE(seen.contains(TranslationError(Code::emptySource)));
  EXPECT_FALSE(seen.contains(TranslationError(Code::network)));
  EXPECT_STREQ(TranslationError(Code::preferredModelUnavailable).what(),
               "translation.preferredModelUnavailable");
}

// Every text the core domain looks up must exist in every shipped language, or the user would see a key.
TEST_F(ErrorTextTest, EveryLanguageHasEveryCoreErrorText) {
  std::vector<std::string> keys;
  for (Kind kind : allCases<Kind>()) keys.push_back(ProviderFailure::plain(kind).what());
  // Relies on the codes running from 0 without gaps and on network being the last; a code added
  // after it would not be checked.
  for (int code = 0; code <= static_cast<int>(TranslationError::Code::network); ++code) {
    keys.push_back(TranslationError(static_cast<TranslationError::Code>(code)).what());
  }
  for (const char* id : {"automatic", "none", "low", "medium", "high", "xhigh", "max"}) {
    keys.push_back(std::string("reasoning.") + id);
  }
  for (const char* id : {"free-model-daily", "key-credit-limit", "effective-budget", "daily-key-usage",
                         "included-credits", "included-session", "included-weekly", "purchased-credits",
                         "recent-requests", "recent-cost", "recent-input", "recent-output"}) {
    // Confirms that every listed id is one the application owns. The reverse is not checked: an
    // owned id left out of this list goes unnoticed.
    ASSERT_TRUE(Allowance::isOwnedMeterID(id)) << id;
    keys.push_back(std::string("allowance.") + id);
  }
  std::map<std::string, std::string> english;
  // Must run before the loop, while the language from SetUp is still English.
  for (const auto& key : keys) english[key] = L10n::string(key, "Errors");
  for (const auto& language : L10n::supportedLanguages()) {
    L10n::configure(std::string_view(language.id), {});
    for (const auto& key : keys) {
      std::string text = L10n::string(key, "Errors");
      // A text that is missing everywhere comes back as its key.
      EXPECT_NE(text, key) << language.id << ": " << key;
      // Another language falling back to English means its table lacks the key.
      if (language.id != "en") {
        // This also rules out a translation that is spelled exactly like the English text.
        EXPECT_NE(text, english[key]) << language.id << ": " << key;
      }
    }
  }
}

TEST_F(ErrorTextTest, AllowancesOfTheApplicationAreLocalisedOthersShowTheirName) {
  Allowance owned{
      .id = "recent-cost", .name = "Cost", .unit = AllowanceUnit::usd, .scope = AllowanceScope::account};
  // For an owned id the text comes from the id, and the name "Cost" is not used.
  EXPECT_EQ(owned.localizedName(), L10n::string("allowance.recent-cost", "Errors"));
  EXPECT_NE(owned.localizedName(), "allowance.recent-cost");

  Allowance foreign = owned;
  foreign.id = "monthly-tokens";
  foreign.name = "Monthly tokens";
  EXPECT_EQ(foreign.localizedName(), "Monthly tokens");

  // Ownership depends on exact case: "Recent-Cost" is foreign and shows its own name.
  foreign.id = "Recent-Cost";
  EXPECT_EQ(foreign.localizedName(), "Monthly tokens");
}

TEST(AllowanceTest, EqualityComparesFiguresByValueAndPresence) {
  Allowance a{.id = "included-credits",
              .name = "Credits",
              .unit = AllowanceUnit::usd,
              .scope = AllowanceScope::account,
              .used = Decimal::parse("2.50"),
              .remaining = Decimal::parse("7.5")};
  Allowance b = a;
  // 2.50 and 2.5 are the same amount, so the two stay equal.
  b.used = Decimal::parse("2.5");
  EXPECT_EQ(a, b);
  // A missing figure is not equal to a known one.
  b.remaining.reset();
  EXPECT_NE(a, b);
  EXPECT_EQ(fromRawValue<AllowanceScope>("apiKey"), AllowanceScope::apiKey);
  EXPECT_EQ(fromRawValue<AllowanceUnit>("USD"), std::nullopt);
}

TEST(UsageReportTest, CasesCarryOnlyTheirOwnPayload) {
  UsageReport external = UsageReport::externalOnly("https://chatgpt.example/usage");
  EXPECT_EQ(external.kind(), UsageReport::Kind::externalOnly);
  // The accessors return null for a report of another kind, so callers have to test the pointer
  // before reading through it.
  ASSERT_NE(external.externalURL(), nullptr);
  EXPECT_EQ(*external.externalURL(), "https://chatgpt.example/usage");
  EXPECT_EQ(external.snapshot(), nullptr);

  UsageReport unsupported = UsageReport::unsupported();
  EXPECT_EQ(unsupported.kind(), UsageReport::Kind::unsupported);
  EXPECT_EQ(unsupported.snapshot(), nullptr);
  EXPECT_EQ(unsupported.externalURL(), nullptr);

  // A report is available even with no allowances; the snapshot still carries the delay flag.
  UsageReport available = UsageReport::available(UsageSnapshot{.allowances = {}, .isDelayed = true});
  EXPECT_EQ(available.kind(), UsageReport::Kind::available);
  ASSERT_NE(available.snapshot(), nullptr);
  EXPECT_TRUE(available.snapshot()->isDelayed);
}

}  // namespace
}  // namespace glossweave
