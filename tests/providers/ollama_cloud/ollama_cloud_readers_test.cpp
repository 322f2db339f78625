/*
 * Feeds hand-written JSON bodies to the Ollama Cloud readers and checks the typed results, without
 * any network. The DTO readers turn a parsed body into models, a balance report or a usage report,
 * and the error mapper turns a status, a body and response headers into a ProviderFailure. A body
 * of the wrong shape has to surface as an invalidResponse failure, while absent or null optional
 * values leave empty fields. Times are checked against a fixed clock that is passed in.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "providers/ollama_cloud/ollama_cloud_dto.h"
#include "providers/ollama_cloud/ollama_cloud_error_mapper.h"
#include "providers/wire/provider_test_support.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::failureKind;
using testing::parseJson;
using Kind = ProviderFailure::Kind;

// Midnight UTC on 1 January 2026. The JSON bodies spell out matching absolute dates, so changing
// this value breaks the expected offsets: 2026-02-01 is 31 days later.
const auto kNow =
    std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));

// Returns a pointer into the report's snapshot, or null when no allowance has that id. It
// dereferences the snapshot unchecked, so the report must hold one.
const Allowance* find(const UsageReport& report, std::string_view id) {
  for (const Allowance& allowance : report.snapshot()->allowances) {
    if (allowance.id == id) return &allowance;
  }
  return nullptr;
}

std::vector<std::string> ids(const UsageReport& report) {
  std::vector<std::string> result;
  for (const Allowance& allowance : report.snapshot()->allowances) result.push_back(allowance.id);
  return result;
}

// Six entries leave two models: one entry lacks the completion capability, one has no
// capabilities, one repeats a name and one mixes a number into its list. These are dropped without
// failing the page.
TEST(OllamaCloudDTOTest, ModelsNeedCompletionAndKeepTheFirstOfEachName) {
  auto models = OllamaCloudDTO::models(parseJson(R"({"models": [
      {"name": "gpt-oss:120b", "capabilities": ["completion", "tools"]},
      {"name": "embed:1", "capabilities": ["embedding"]},
      {"name": "noinfo"},
      {"name": "gpt-oss:120b", "capabilities": ["completion"], "extra": 1},
      {"name": "mixed", "capabilities": ["completion", 3]},
      {"name": "qwen3:480b", "capabilities": ["completion"]}]})"));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].reference, (ModelReference{ProviderID{"ollama-cloud"}, "gpt-oss:120b"}));
  EXPECT_EQ(models[0].reasoningOptions, std::vector<ReasoningOption>{ReasoningOption::automatic()});
  EXPECT_EQ(models[0].defaultReasoningOptionID, "automatic");
  EXPECT_EQ(models[0].charge, ModelCharge::credits);
  EXPECT_EQ(models[0].freeAccess, FreeModelAccess::unknown);
  EXPECT_FALSE(models[0].pricing);
  EXPECT_TRUE(models[0].supportsText);
  EXPECT_EQ(models[1].name, "qwen3:480b");

  // A missing or empty name fails the whole page, even in an entry without capabilities, which
  // would otherwise just be dropped.
  for (const char* body :
       {R"({})", R"({"models": {}})", R"({"models": [1]})", R"({"models": [{"name": ""}]})",
        R"({"models": [{"capabilities": ["completion"]}]})"}) {
    EXPECT_EQ(failureKind(errorOf([&] { OllamaCloudDTO::models(parseJson(body)); })), Kind::invalidResponse)
        << body;
  }
}

TEST(OllamaCloudDTOTest, BalanceOfIncludedCredit) {
  auto credits = [](const char* body) {
    UsageReport report = OllamaCloudDTO::balance(parseJson(body), kNow);
    const Allowance* allowance = find(report, "included-credits");
    EXPECT_TRUE(allowance) << body;
    // The allowance belongs to the local report, so it is copied out before the report is
    // destroyed. An empty one is returned when the lookup failed, letting the test go on.
    return allowance ? *allowance : Allowance{};
  };
  Allowance normal = credits(R"({"included": {"balance_usd": 3, "allowance_usd": 10,
                                               "period": {"until": "2026-02-01T00:00:00Z"}}})");
  // The body has no used amount; it is derived as allowance minus balance, 10 - 3 = 7.
  EXPECT_EQ(normal.used, Decimal(7));
  EXPECT_EQ(normal.limit, Decimal(10));
  EXPECT_EQ(normal.remaining, Decimal(3));
  EXPECT_EQ(normal.unit, AllowanceUnit::usd);
  EXPECT_EQ(normal.scope, AllowanceScope::unknown);
  EXPECT_EQ(normal.resetsAt, kNow + 24h * 31);
  // Here 10 - 12 would make the used amount -2, so it is left empty.
  EXPECT_EQ(credits(R"({"included": {"balance_usd": 12, "allowance_usd": 10}})").used, std::nullopt);
  // A balance below zero would give 10 - (-2) = 12 used, more than the limit, so used is empty
  // while the negative balance is still reported.
  Allowance overdrawn = credits(R"({"included": {"balance_usd": -2, "allowance_usd": 10}})");
  EXPECT_EQ(overdrawn.used, std::nullopt);
  EXPECT_EQ(overdrawn.remaining, Decimal(-2));
  Allowance nulls = credits(R"({"included": {"balance_usd": null}})");
  EXPECT_EQ(nulls.remaining, std::nullopt);
  EXPECT_EQ(nulls.limit, std::nullopt);
}

TEST(OllamaCloudDTOTest, BalanceWindowsAndPurchasedCredit) {
  UsageReport report = OllamaCloudDTO::balance(
      parseJson(R"({"included": {"session": {"remaining_percent": 80, "resets_at": "2026-01-01T05:00:00Z"},
                                  "weekly": {}}, "purchased": {"balance_usd": "4.25"}})"),
      kNow);
  // The order is part of the check. An empty weekly object still produces an allowance, only
  // without figures.
  EXPECT_EQ(ids(report),
            (std::vector<std::string>{"included-session", "included-weekly", "purchased-credits"}));
  const Allowance* session = find(report, "included-session");
  EXPECT_EQ(session->unit, AllowanceUnit::percent);
  // The body gives the percentage left, so used is 100 - 80 = 20.
  EXPECT_EQ(session->used, Decimal(20));
  EXPECT_EQ(session->limit, Decimal(100));
  EXPECT_EQ(session->remaining, Decimal(80));
  EXPECT_EQ(session->resetsAt, kNow + 5h);
  EXPECT_EQ(find(report, "included-weekly")->used, std::nullopt);
  EXPECT_EQ(find(report, "purchased-credits")->remaining, *Decimal::parse("4.25"));
  EXPECT_FALSE(report.snapshot()->isDelayed);

  UsageReport purchasedOnly = OllamaCloudDTO::balance(parseJson(R"({"purchased": {}})"), kNow);
  EXPECT_EQ(ids(purchasedOnly), std::vector<std::string>{"purchased-credits"});
  EXPECT_EQ(purchasedOnly.snapshot()->allowances[0].remaining, std::nullopt);

  // Percentages must lie within 0 to 100, and an allowance may not be negative although a balance
  // may. A body with neither section fails too.
  for (const char* body :
       {R"({})", R"({"included": 5})", R"({"included": {"allowance_usd": -1}})",
        R"({"included": {"balance_usd": "x"}})", R"({"included": {"session": {"remaining_percent": 100.5}}})",
        R"({"included": {"session": {"remaining_percent": -1}}})", R"({"purchased": {"balance_usd": []}})"}) {
    EXPECT_EQ(failureKind(errorOf([&] { OllamaCloudDTO::balance(parseJson(body), kNow); })),
              Kind::invalidResponse)
        << body;
  }
}

TEST(OllamaCloudDTOTest, RecentUsageTotals) {
  UsageReport report = OllamaCloudDTO::usage(
      parseJson(R"({"scope": "team", "totals": {"request_count": 12, "usage_usd": 0.75, "input_tokens": null,
                                                "output_tokens": "300"}})"),
      kNow);
  EXPECT_TRUE(report.snapshot()->isDelayed);
  // A null total yields no allowance, so input tokens are missing from the list, while a count
  // written as a string is accepted.
  EXPECT_EQ(ids(report), (std::vector<std::string>{"recent-requests", "recent-cost", "recent-output"}));
  EXPECT_EQ(find(report, "recent-cost")->used, *Decimal::parse("0.75"));
  EXPECT_EQ(find(report, "recent-cost")->scope, AllowanceScope::team);
  EXPECT_EQ(find(report, "recent-output")->unit, AllowanceUnit::tokens);
  EXPECT_TRUE(OllamaCloudDTO::usage(parseJson(R"({"totals": {}})"), kNow).snapshot()->allowances.empty());
  EXPECT_EQ(OllamaCloudDTO::usage(parseJson(R"({"scope": "self", "totals": {"usage_usd": 1}})"), kNow)
                .snapshot()
                ->allowances[0]
                .scope,
            AllowanceScope::account);
  for (const char* body : {R"({})", R"({"totals": []})", R"({"totals": {"input_tokens": 12.5}})",
                           R"({"totals": {"usage_usd": -0.1}})"}) {
    EXPECT_EQ(failureKind(errorOf([&] { OllamaCloudDTO::usage(parseJson(body), kNow); })),
              Kind::invalidResponse)
        << body;
  }
}

TEST(OllamaCloudErrorMapperTest, StatusesAndBodyCodes) {
  HTTPResponse response;
  response.headers.set("Retry-After", "12");
  struct Case {
    int status;
    const char* body;
    Kind kind;
    // The status the failure carries: a numeric body code replaces the HTTP status, and the field
    // is empty when that code fits no status.
    std::optional<int> effectiveStatus;
  };
  // The last code is 2^32 + 429, so narrowing it to 32 bits would turn it into 429 and a false
  // requestLimit. The text code "busy" cannot replace the status, which stays 200.
  const Case cases[] = {
      {400, "{}", Kind::invalidResponse, 400},
      {401, "{}", Kind::authentication, 401},
      {402, "{}", Kind::creditsExhausted, 402},
      {403, "{}", Kind::permission, 403},
      {404, "{}", Kind::modelUnavailable, 404},
      {408, "{}", Kind::unavailable, 408},
      {429, "{}", Kind::requestLimit, 429},
      {200, R"({"error": {"code": 429}})", Kind::requestLimit, 429},
      {503, R"({"error": "overloaded"})", Kind::unavailable, 503},
      {200, R"({"error": {"code": "busy"}})", Kind::invalidResponse, 200},
      // A body code beyond any status still overrides the status, and names no known kind.
      {429, R"({"error": {"code": 4294967725}})", Kind::invalidResponse, std::nullopt},
  };
  for (const Case& c : cases) {
    ProviderFailure failure = OllamaCloudErrorMapper::failure(c.status, c.body, &response, kNow);
    EXPECT_EQ(failure.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(failure.status(), c.effectiveStatus) << c.status << " " << c.body;
    // Retry-After counts seconds from the passed clock and is kept for every kind in the table,
    // not just for limits.
    EXPECT_EQ(failure.retryAt(), kNow + 12s);
    EXPECT_EQ(failure.limitScope(), ProviderFailure::LimitScope::unknown);
  }
}

}  // namespace
}  // namespace glossweave
