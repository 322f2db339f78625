/*
 * Checks the wording that usage figures turn into, first as the single strings of
 * ProviderUsagePresentation and then as the content that usageSectionContent assembles from an
 * input. The data is built in layers: parsed decimals go into a meter, meters into an available
 * report, and the report into a section input. Formatting and status rules run as parameter
 * tables, the rest as separate tests. Localization is process-wide state, so the shared fixture
 * sets English before each test, and a test that switches language sets it back.
 */
#include "settings/provider_usage_presentation.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <string>

#include "localization/l10n.h"
#include "settings/usage_section_model.h"

namespace glossweave {
namespace {

// Takes text, so no double literal rounds the figure before the parser sees it. The result is
// dereferenced unchecked: pass only literals that Decimal can parse.
Decimal decimal(const char* text) {
  return *Decimal::parse(text);
}

// Name and scope are fixed whatever the unit, which is why dollar and token meters are also
// expected to read "Daily requests" below. A figure left out is unknown, which is not the same as
// zero.
Allowance meter(AllowanceUnit unit, std::optional<Decimal> remaining,
                std::optional<Decimal> used = std::nullopt, std::optional<Decimal> limit = std::nullopt,
                std::string id = "custom-meter") {
  Allowance allowance;
  allowance.id = std::move(id);
  allowance.name = "Daily requests";
  allowance.unit = unit;
  allowance.scope = AllowanceScope::apiKey;
  allowance.remaining = remaining;
  allowance.used = used;
  allowance.limit = limit;
  return allowance;
}

// The time of the snapshot is a constant 24 * 365 * 50 = 438,000 hours after the clock's epoch, so
// no report depends on when the tests run.
UsageReport available(std::vector<Allowance> allowances, bool delayed = false) {
  return UsageReport::available(
      UsageSnapshot{std::move(allowances),
                    std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)), delayed});
}

class UsagePresentationTest : public ::testing::Test {
 protected:
  void SetUp() override { L10n::configure("en", {}); }
};

struct FigureCase {
  const char* name;
  Allowance allowance;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FigureCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const FigureCase& c, std::ostream* os) {
  *os << c.name;
}

class FigureTest : public UsagePresentationTest, public ::testing::WithParamInterface<FigureCase> {};

TEST_P(FigureTest, TheMeterFigureFollowsUnitAndWhatIsKnown) {
  EXPECT_EQ(ProviderUsagePresentation::value(GetParam().allowance), GetParam().expected);
}

// Money shows at least two decimals and at most four: 3 becomes $3.00 and 0.0025 keeps all its
// digits. 0.12345 lies exactly between two results and must give $0.1234, so rounding halves up
// would fail. Tokens round to two decimals, 2.346 to 2.35. A remaining figure is preferred to a
// used one, and a limit is worded for requests but ignored for tokens.
INSTANTIATE_TEST_SUITE_P(
    Table, FigureTest,
    ::testing::Values(
        FigureCase{"MoneyTwoDecimals", meter(AllowanceUnit::usd, decimal("3")), "$3.00 left"},
        FigureCase{"MoneyOneAndAHalf", meter(AllowanceUnit::usd, decimal("1.5")), "$1.50 left"},
        FigureCase{"MoneyFourDecimals", meter(AllowanceUnit::usd, decimal("0.0025")), "$0.0025 left"},
        FigureCase{"MoneyRoundedToFour", meter(AllowanceUnit::usd, decimal("0.12345")), "$0.1234 left"},
        FigureCase{"MoneyGrouped", meter(AllowanceUnit::usd, decimal("12345.6")), "$12,345.60 left"},
        FigureCase{"MoneyUsed", meter(AllowanceUnit::usd, std::nullopt, decimal("0.5")), "$0.50 used"},
        FigureCase{"RequestsOfLimit",
                   meter(AllowanceUnit::requests, decimal("40"), std::nullopt, decimal("50")),
                   "40 of 50 requests left"},
        FigureCase{"RequestsWithoutLimit", meter(AllowanceUnit::requests, decimal("40")), "40 requests left"},
        FigureCase{"RemainingWinsOverUsed", meter(AllowanceUnit::requests, decimal("7"), decimal("3")),
                   "7 requests left"},
        FigureCase{"RequestsUsed", meter(AllowanceUnit::requests, std::nullopt, decimal("1200")),
                   "1,200 requests used"},
        FigureCase{"TokensRoundedToTwo", meter(AllowanceUnit::tokens, decimal("2.346")), "2.35 tokens left"},
        FigureCase{"TokensLimitIgnored",
                   meter(AllowanceUnit::tokens, decimal("5"), std::nullopt, decimal("9")), "5 tokens left"},
        FigureCase{"PercentPlain", meter(AllowanceUnit::percent, decimal("42")), "42% left"},
        FigureCase{"PercentUsed", meter(AllowanceUnit::percent, std::nullopt, decimal("12.5")), "12.5% used"},
        FigureCase{"NothingKnown", meter(AllowanceUnit::usd, std::nullopt), "Unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsagePresentationTest, NumbersAndMoneyFollowTheInterfaceLocaleNotTheCurrencyOfIt) {
  L10n::configure("ar", {});
  // Only fragments are searched for, which leaves the position of the symbol and any spacing or
  // direction marks to the locale.
  const std::string money = ProviderUsagePresentation::money(decimal("1.5"));
  EXPECT_NE(money.find("US$"), std::string::npos) << money;   // always dollars
  EXPECT_NE(money.find("١٫٥٠"), std::string::npos) << money;  // in Arabic digits
  EXPECT_EQ(ProviderUsagePresentation::number(decimal("40")), "٤٠");
  L10n::configure("en", {});
}

TEST_F(UsagePresentationTest, TheSummaryNamesOnlyTheFirstMeter) {
  // The second meter has another unit and figure, so a summary that chose it or appended it would
  // not match.
  EXPECT_EQ(ProviderUsagePresentation::summary(available(
                {meter(AllowanceUnit::requests, decimal("40")), meter(AllowanceUnit::usd, decimal("1"))})),
            "Daily requests (API key): 40 requests left");
  // All these meters carry the apiKey scope, yet the summary names it for requests only; tokens
  // and dollars go without the parentheses.
  EXPECT_EQ(ProviderUsagePresentation::summary(available(
                {meter(AllowanceUnit::tokens, decimal("3")), meter(AllowanceUnit::requests, decimal("1"))})),
            "Daily requests: 3 tokens left");
  EXPECT_EQ(ProviderUsagePresentation::summary(available({meter(AllowanceUnit::usd, std::nullopt)})),
            "Daily requests: Unavailable");
  // A meter without figures still gives a line, as above, but no meter at all gives no summary. An
  // empty report, an unsupported one and a missing one are alike in this.
  EXPECT_EQ(ProviderUsagePresentation::summary(available({})), std::nullopt);
  EXPECT_EQ(ProviderUsagePresentation::summary(UsageReport::unsupported()), std::nullopt);
  EXPECT_EQ(ProviderUsagePresentation::summary(std::nullopt), std::nullopt);
}

// The arguments of status and the line expected from them. Several flags may be set at once, which
// is what puts the order of the rules to the test. A report of nullopt differs from an available
// report with an empty list.
struct StatusCase {
  const char* name;
  std::optional<UsageReport> report;
  bool isLoading;
  bool isStale;
  bool hasError;
  const char* expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusTest : public UsagePresentationTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, TheFirstMatchingRuleWins) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(ProviderUsagePresentation::status(c.report, c.isLoading, c.isStale, c.hasError), c.expected);
}

// Built during static initialization, before SetUp has chosen a language. That works because the
// meter holds figures, and the sentence is made only when a test asks for it.
const UsageReport kFigures = available({meter(AllowanceUnit::requests, decimal("40"))});

// Figures come first: loading leaves them as they are, while staleness or an error puts "Last
// known: " in front. Without a report, loading beats an error, and staleness alone still reads
// "Not checked yet". A report that has no figures is worded by its kind, and the Unsupported row
// shows that staleness adds no prefix there.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusTest,
    ::testing::Values(StatusCase{"FreshWhileLoading", kFigures, true, false, false,
                                 "Daily requests (API key): 40 requests left"},
                      StatusCase{"Stale", kFigures, false, true, false,
                                 "Last known: Daily requests (API key): 40 requests left"},
                      StatusCase{"ErrorKeepsFigures", kFigures, false, false, true,
                                 "Last known: Daily requests (API key): 40 requests left"},
                      StatusCase{"LoadingBeatsError", std::nullopt, true, false, true, "Checking…"},
                      StatusCase{"Error", std::nullopt, false, false, true, "Could not check usage"},
                      StatusCase{"NoReport", std::nullopt, false, true, false, "Not checked yet"},
                      StatusCase{"NoMeters", available({}), false, false, false, "No figures reported"},
                      StatusCase{"External", UsageReport::externalOnly("https://example.com/usage"), false,
                                 false, false, "View usage on the website"},
                      StatusCase{"Unsupported", UsageReport::unsupported(), false, true, false,
                                 "Not reported by this service"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the usage section shows.

UsageSectionInput input(std::optional<UsageReport> report, ProviderKind kind = ProviderKind::openRouter) {
  UsageSectionInput value;
  value.report = std::move(report);
  value.kind = kind;
  // The same address whatever the kind, so a link equal to it came from here and not from the
  // report.
  value.descriptorUsageURL = "https://openrouter.ai/activity";
  return value;
}

TEST_F(UsagePresentationTest, WithoutFiguresTheSectionLinksToTheServicePage) {
  const UsageSectionContent content = usageSectionContent(input(std::nullopt), "en");
  EXPECT_EQ(content.statusLine, "Not checked yet");
  EXPECT_FALSE(content.showsDetails);
  EXPECT_EQ(content.bottomLinkURL, "https://openrouter.ai/activity");

  // With neither a report link nor a service page there is nothing to link to, and the result is
  // nullopt, not an empty string.
  UsageSectionInput noDescriptorPage = input(UsageReport::unsupported());
  noDescriptorPage.descriptorUsageURL.reset();
  EXPECT_EQ(usageSectionContent(noDescriptorPage, "en").bottomLinkURL, std::nullopt);
}

// The input still carries the service page, so the missing bottom link shows that the report's own
// link displaces it.
TEST_F(UsagePresentationTest, AnExternalReportPutsItsOwnLinkInTheHeaderAndNothingBelow) {
  const UsageSectionContent content =
      usageSectionContent(input(UsageReport::externalOnly("https://chatgpt.com/usage")), "en");
  EXPECT_EQ(content.headerLinkURL, "https://chatgpt.com/usage");
  EXPECT_FALSE(content.showsDetails);
  EXPECT_EQ(content.bottomLinkURL, std::nullopt);
}

TEST_F(UsagePresentationTest, DetailsListEveryMeterThenTheResetLinesOfThoseThatHaveOne) {
  // The two meters get ids of their own, since the default would give both the same one. Only the
  // second has a reset time, so two rows must yield a single reset line.
  Allowance first = meter(AllowanceUnit::requests, decimal("40"), std::nullopt, decimal("50"), "a");
  Allowance second = meter(AllowanceUnit::usd, decimal("2"), std::nullopt, std::nullopt, "b");
  second.name = "Credits";
  second.resetsAt = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const UsageSectionContent content = usageSectionContent(input(available({first, second}, true)), "en");
  ASSERT_TRUE(content.showsDetails);
  // Sizes are asserted, not just expected, because indexing a shorter vector below would be
  // undefined behaviour.
  ASSERT_EQ(content.rows.size(), 2u);
  EXPECT_EQ(content.rows[0].nameAndScope, "Daily requests (API key)");
  EXPECT_EQ(content.rows[1].value, "$2.00 left");
  ASSERT_EQ(content.resetLines.size(), 1u);
  // rfind from position 0 can match only at the very start, so this is a prefix test; the time
  // that follows is not compared.
  EXPECT_EQ(content.resetLines[0].rfind("Credits resets ", 0), 0u) << content.resetLines[0];
  EXPECT_TRUE(content.delayedNote.has_value());
  EXPECT_EQ(content.observedLine.rfind("Updated at ", 0), 0u);
  EXPECT_EQ(content.serviceLinkURL, "https://openrouter.ai/activity");
  // With figures on show the service page moves to serviceLinkURL, so it is not offered a second
  // time at the bottom.
  EXPECT_EQ(content.bottomLinkURL, std::nullopt);
}

// Details depend on the report being available, the bottom link on there being no rows. An empty
// list meets both conditions, so the two appear together.
TEST_F(UsagePresentationTest, AnAvailableReportWithoutMetersStillShowsDetailsAndTheBottomLink) {
  const UsageSectionContent content = usageSectionContent(input(available({})), "en");
  EXPECT_EQ(content.statusLine, "No figures reported");
  EXPECT_TRUE(content.showsDetails);
  EXPECT_TRUE(content.rows.empty());
  EXPECT_EQ(content.bottomLinkURL, "https://openrouter.ai/activity");
}

TEST_F(UsagePresentationTest, RecentUsageBelongsToOllamaCloudWithExpandedDetails) {
  UsageSectionInput ollama = input(kFigures, ProviderKind::ollamaCloud);
  ollama.recentReport = available({meter(AllowanceUnit::requests, decimal("3"))});
  ollama.recentErrorMessage = "recent failed";
  // The recent report and its error are both present already, so only the collapsed state can be
  // hiding them.
  EXPECT_FALSE(usageSectionContent(ollama, "en").showsRecentGroup);
  EXPECT_EQ(usageSectionContent(ollama, "en").recentError, std::nullopt);  // hidden while collapsed
  ollama.showsUsage = true;
  const UsageSectionContent expanded = usageSectionContent(ollama, "en");
  EXPECT_TRUE(expanded.showsRecentGroup);
  // Rows and error are shown side by side: a failed fetch does not remove the recent figures
  // already held.
  EXPECT_EQ(expanded.recentRows.size(), 1u);
  EXPECT_EQ(expanded.recentError, "recent failed");

  UsageSectionInput openRouter = input(kFigures);
  openRouter.showsUsage = true;
  EXPECT_FALSE(usageSectionContent(openRouter, "en").showsRecentGroup);

  // The order of the two flags matters: for ollamaCloud false then true asks for a fetch, true
  // then false does not. Another provider gets none even with the pair that fetches.
  EXPECT_TRUE(usageExpansionFetchesRecent(ProviderKind::ollamaCloud, false, true));
  EXPECT_FALSE(usageExpansionFetchesRecent(ProviderKind::ollamaCloud, true, false));
  EXPECT_FALSE(usageExpansionFetchesRecent(ProviderKind::openRouter, false, true));
}

}  // namespace
}  // namespace glossweave
