/*
 * Checks the OpenRouter readers on literal JSON: the DTO's model and usage readers, then the error
 * mapper. Two helpers build a usable model object and read back the single model it yields, so the
 * pricing and field tests state only what matters to them. The DTO rules separate three outcomes:
 * unusable models are left out, odd optional values become empty or unknown, and a malformed page
 * or usage body throws invalidResponse. The mapper combines status, body and headers, with the
 * body able to override the other two.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "providers/openrouter/openrouter_dto.h"
#include "providers/openrouter/openrouter_error_mapper.h"
#include "providers/wire/provider_test_support.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::failureKind;
using testing::parseJson;
using Kind = ProviderFailure::Kind;
using Scope = ProviderFailure::LimitScope;

// Fixed clock at midnight UTC. The resets_at dates in the bodies are written to match it, such as
// 2026-01-02 for 24 hours later.
const auto kNow =
    std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));

// A usable model object with the given id and pricing JSON (no pricing when empty).
std::string modelJson(std::string id, std::string pricing, std::string extra = "") {
  // The arguments are pasted in unescaped, so they must already be valid JSON text. In "Model )"
  // the parenthesis and quote end the raw string and are not part of the name.
  std::string json = R"({"id": ")" + id + R"(", "name": "Model )" + id + R"(",
      "architecture": {"input_modalities": ["text", "image"], "output_modalities": ["text"]},
      "endpoints": ["/api/v1/chat/completions"])";
  if (!pricing.empty()) json += R"(, "pricing": )" + pricing;
  if (!extra.empty()) json += ", " + extra;
  return json + "}";
}

ModelDescriptor onlyModel(const std::string& model) {
  auto models = OpenRouterDTO::models(parseJson(R"({"data": [)" + model + "]}"));
  // A fatal assertion cannot be used in a function that returns a value, so an empty list is
  // recorded as a failure and replaced by a default model; calling front() on it would be
  // undefined.
  EXPECT_EQ(models.size(), 1u);
  return models.empty() ? ModelDescriptor{} : models.front();
}

TEST(OpenRouterDTOTest, ChargeAndFreeAccessFollowPricesAndTheFreeSuffix) {
  struct Case {
    const char* id;
    const char* pricing;
    ModelCharge charge;
    FreeModelAccess access;
  };
  // The :free suffix makes up for an absent request price, so zero prompt and completion prices
  // suffice; without it the request price must be given as zero too. A null request price differs
  // from an absent one and leaves the charge unknown, even with the suffix. A negative price also
  // means unknown. Free access without funding needs both a free charge and the suffix.
  const Case cases[] = {
      {"a/m:free", R"({"prompt": "0", "completion": "0"})", ModelCharge::free,
       FreeModelAccess::withoutFunding},
      {"a/m", R"({"prompt": "0", "completion": "0"})", ModelCharge::unknown, FreeModelAccess::unknown},
      {"a/m", R"({"prompt": "0", "completion": "0", "request": "0"})", ModelCharge::free,
       FreeModelAccess::unknown},
      {"a/m:free", R"({"prompt": "0", "completion": "0", "request": "0"})", ModelCharge::free,
       FreeModelAccess::withoutFunding},
      {"a/m:free", R"({"prompt": "0", "completion": "0", "request": null})", ModelCharge::unknown,
       FreeModelAccess::unknown},
      {"a/m", R"({"prompt": "0.000003", "completion": "0.000015"})", ModelCharge::credits,
       FreeModelAccess::unknown},
      {"a/m", R"({"prompt": "-1", "completion": "0", "request": "0"})", ModelCharge::unknown,
       FreeModelAccess::unknown},
      {"a/m", "", ModelCharge::unknown, FreeModelAccess::unknown},
  };
  for (const Case& c : cases) {
    ModelDescriptor model = onlyModel(modelJson(c.id, c.pricing));
    EXPECT_EQ(model.charge, c.charge) << c.id << " " << c.pricing;
    EXPECT_EQ(model.freeAccess, c.access) << c.id << " " << c.pricing;
  }
}

TEST(OpenRouterDTOTest, ModelFieldsAndReasoningOptions) {
  ModelDescriptor model =
      onlyModel(modelJson("vendor/model", R"({"prompt": "0.000003", "completion": -2})",
                          R"("reasoning": {"supported_efforts": ["high", "high", "", "automatic", "low"]},
                                                 "context_length": 128000, "expiration_date": "2026-06-30")"));
  EXPECT_EQ(model.reference, (ModelReference{ProviderID{"openrouter"}, "vendor/model"}));
  EXPECT_EQ(model.name, "Model vendor/model");
  // The duplicate high, the empty effort and the listed automatic are dropped, and the built-in
  // automatic option comes first.
  EXPECT_EQ(model.reasoningOptions,
            (std::vector<ReasoningOption>{ReasoningOption::automatic(), {"high", "high"}, {"low", "low"}}));
  EXPECT_EQ(model.defaultReasoningOptionID, "automatic");
  // A price of -2 is discarded without failing the model, so only the prompt price remains.
  EXPECT_EQ(model.pricing, (ModelPricing{*Decimal::parse("0.000003"), std::nullopt, std::nullopt}));
  EXPECT_EQ(model.contextLength, 128000);
  // A date without a time is read as midnight UTC at the start of that day.
  EXPECT_EQ(model.expiresAt, std::chrono::sys_days(std::chrono::year(2026) / 6 / 30));
  EXPECT_TRUE(model.supportsText);
}

TEST(OpenRouterDTOTest, UnusableModelsAreLeftOutAndBadOnesFailThePage) {
  // This model and the next two have a proper id and name but lack text output, endpoints or
  // modalities, so they are skipped instead of failing the page.
  const std::string imageOnly =
      R"({"id": "x/img", "name": "Img", "architecture": {"input_modalities": ["text"],
      "output_modalities": ["image"]}, "endpoints": ["/api/v1/chat/completions"]})";
  const std::string noEndpoints =
      R"({"id": "x/ne", "name": "NE", "architecture": {"input_modalities": ["text"],
      "output_modalities": ["text"]}})";
  const std::string emptyArchitecture = R"({"id": "x/ea", "name": "EA", "architecture": {},
      "endpoints": ["/api/v1/chat/completions"]})";
  auto models = OpenRouterDTO::models(parseJson(R"({"data": [)" + imageOnly + "," + noEndpoints + "," +
                                                emptyArchitecture + "," + modelJson("x/ok", "") + "]}"));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].reference.modelID, "x/ok");
  EXPECT_TRUE(OpenRouterDTO::models(parseJson(R"({"data": []})")).empty());

  // A bad id or name fails the whole page, and a name made of spaces counts as missing.
  for (const char* page :
       {R"({})", R"({"data": {}})", R"({"data": [1]})", R"({"data": [{"id": "x", "name": "   "}]})",
        R"({"data": [{"id": "", "name": "N"}]})", R"({"data": [{"name": "N"}]})"}) {
    EXPECT_EQ(failureKind(errorOf([&] { OpenRouterDTO::models(parseJson(page)); })), Kind::invalidResponse)
        << page;
  }
}

// Returns null when no id matches. The pointer refers into the report's snapshot, so the report
// must outlive it.
const Allowance* find(const UsageReport& report, std::string_view id) {
  for (const Allowance& allowance : report.snapshot()->allowances) {
    if (allowance.id == id) return &allowance;
  }
  return nullptr;
}

TEST(OpenRouterDTOTest, BalanceReadsTheKeysLimits) {
  // The balance query leaves usage_daily unread, so its malformed value does not matter here.
  // Numbers may come as JSON strings, as with the limit of "10", and remaining amounts may be
  // negative.
  UsageReport report = OpenRouterDTO::usage(parseJson(R"({"data": {
      "free_model_daily_requests": {"used": 3, "limit": 50, "remaining": 47, "resets_at": "2026-01-02T00:00:00Z"},
      "limit": "10", "limit_remaining": -1.5, "usage_daily": "bad-but-unread",
      "effective_budget": {"scope": "workspace", "spend_usd": 2, "limit_usd": null, "remaining_usd": -3}}})"),
                                            UsageQuery::balance, kNow);
  ASSERT_EQ(report.kind(), UsageReport::Kind::available);
  EXPECT_FALSE(report.snapshot()->isDelayed);
  EXPECT_EQ(report.snapshot()->observedAt, kNow);
  ASSERT_EQ(report.snapshot()->allowances.size(), 3u);
  EXPECT_EQ(report.snapshot()->allowances[0].id, "free-model-daily");
  const Allowance* daily = find(report, "free-model-daily");
  EXPECT_EQ(daily->unit, AllowanceUnit::requests);
  EXPECT_EQ(daily->scope, AllowanceScope::account);
  EXPECT_EQ(daily->used, Decimal(3));
  EXPECT_EQ(daily->remaining, Decimal(47));
  EXPECT_EQ(daily->resetsAt, kNow + 24h);
  const Allowance* credit = find(report, "key-credit-limit");
  EXPECT_EQ(credit->limit, Decimal(10));
  EXPECT_EQ(credit->remaining, *Decimal::parse("-1.5"));
  const Allowance* budget = find(report, "effective-budget");
  EXPECT_EQ(budget->scope, AllowanceScope::team);
  EXPECT_EQ(budget->used, Decimal(2));
  // A null limit stays empty and is not worked out from 2 spent and -3 remaining.
  EXPECT_EQ(budget->limit, std::nullopt);
  EXPECT_EQ(budget->remaining, Decimal(-3));
}

TEST(OpenRouterDTOTest, RecentUsageAndWrongShapes) {
  UsageReport recent =
      OpenRouterDTO::usage(parseJson(R"({"data": {"usage_daily": "0.25"}})"), UsageQuery::recent, kNow);
  ASSERT_EQ(recent.snapshot()->allowances.size(), 1u);
  EXPECT_EQ(recent.snapshot()->allowances[0].id, "daily-key-usage");
  EXPECT_EQ(recent.snapshot()->allowances[0].scope, AllowanceScope::apiKey);
  EXPECT_EQ(recent.snapshot()->allowances[0].used, *Decimal::parse("0.25"));
  // A null daily usage is a valid answer with nothing to report; leaving the member out is a
  // failure, as the table below shows.
  EXPECT_TRUE(OpenRouterDTO::usage(parseJson(R"({"data": {"usage_daily": null}})"), UsageQuery::recent, kNow)
                  .snapshot()
                  ->allowances.empty());

  struct Case {
    const char* body;
    UsageQuery query;
  };
  // Request counts must be whole, and limits and spending may not be negative, although a
  // remaining amount may. Balance also fails when none of its sections is present.
  const Case failing[] = {
      {R"({"data": {}})", UsageQuery::balance},
      {R"({"data": {}})", UsageQuery::recent},
      {R"({"data": []})", UsageQuery::balance},
      {R"({"data": {"usage_daily": -1}})", UsageQuery::recent},
      {R"({"data": {"free_model_daily_requests": {"used": 3.5}}})", UsageQuery::balance},
      {R"({"data": {"free_model_daily_requests": 4}})", UsageQuery::balance},
      {R"({"data": {"limit": -1}})", UsageQuery::balance},
      {R"({"data": {"limit_remaining": "lots"}})", UsageQuery::balance},
      {R"({"data": {"effective_budget": {"spend_usd": -1}}})", UsageQuery::balance},
  };
  for (const Case& c : failing) {
    EXPECT_EQ(failureKind(errorOf([&] { OpenRouterDTO::usage(parseJson(c.body), c.query, kNow); })),
              Kind::invalidResponse)
        << c.body;
  }
}

TEST(OpenRouterErrorMapperTest, CodesLimitSourcesAndRetryTimes) {
  HTTPResponse response;
  response.headers.set("Retry-After", "30");
  response.headers.set("x-request-id", "gen-1");
  struct Case {
    int status;
    const char* body;
    Kind kind;
    Scope scope;
    std::optional<int> effectiveStatus;
    std::optional<std::chrono::system_clock::time_point> retryAt;
  };
  const std::optional<std::chrono::system_clock::time_point> afterHeader = kNow + 30s;
  // The limit source outranks the status: the in-flight budget gives requestLimit for both 402 and
  // 429, while the key limit and workspace budget give usageLimit. A numeric body code replaces
  // the status, as 403 does for 429, and resets_at in the body beats the Retry-After header:
  // 06:00:00.250 is kNow + 6 h + 250 ms. A text code leaves the status alone but may name a kind.
  // 4294967725 is 2^32 + 429 and must not be cut down to 429.
  const Case cases[] = {
      {400, "{}", Kind::invalidConfiguration, Scope::unknown, 400, afterHeader},
      {401, "not json", Kind::authentication, Scope::unknown, 401, afterHeader},
      {200, R"({"error": {"code": 402}})", Kind::creditsExhausted, Scope::unknown, 402, afterHeader},
      {402, R"({"error": {"metadata": {"limit_source": "openrouter_in_flight_budget"}}})", Kind::requestLimit,
       Scope::connection, 402, afterHeader},
      {429, R"({"error": {"metadata": {"limit_source": "openrouter_in_flight_budget"}}})", Kind::requestLimit,
       Scope::connection, 429, afterHeader},
      {402, R"({"error": {"metadata": {"limit_source": "openrouter_key_limit"}}})", Kind::usageLimit,
       Scope::connection, 402, afterHeader},
      {429,
       R"({"error": {"code": 403, "metadata": {"limit_source": "openrouter_key_limit",
           "resets_at": "2026-01-01T06:00:00.250Z"}}})",
       Kind::usageLimit, Scope::connection, 403, kNow + 6h + 250ms},
      {403, R"({"error": {"metadata": {"limit_source": "openrouter_workspace_budget"}}})", Kind::usageLimit,
       Scope::connection, 403, afterHeader},
      {403, "", Kind::permission, Scope::unknown, 403, afterHeader},
      {404, "{}", Kind::modelUnavailable, Scope::unknown, 404, afterHeader},
      {408, "{}", Kind::unavailable, Scope::unknown, 408, afterHeader},
      {429, "{}", Kind::requestLimit, Scope::unknown, 429, afterHeader},
      {502, "{}", Kind::unavailable, Scope::unknown, 502, afterHeader},
      {418, R"({"error": {"code": "model_not_found"}})", Kind::modelUnavailable, Scope::unknown, 418,
       afterHeader},
      {418, R"({"error": {"code": "other"}})", Kind::invalidResponse, Scope::unknown, 418, afterHeader},
      {200, R"({"error": {"message": "x"}})", Kind::invalidResponse, Scope::unknown, 200, afterHeader},
      // A body code beyond any status still overrides the status, and names no known kind.
      {429, R"({"error": {"code": 4294967725}})", Kind::invalidResponse, Scope::unknown, std::nullopt,
       afterHeader},
  };
  for (const Case& c : cases) {
    ProviderFailure failure = OpenRouterErrorMapper::failure(c.status, c.body, &response, kNow);
    EXPECT_EQ(failure.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(failure.limitScope(), c.scope) << c.status << " " << c.body;
    EXPECT_EQ(failure.status(), c.effectiveStatus) << c.status << " " << c.body;
    EXPECT_EQ(failure.retryAt(), c.retryAt) << c.status << " " << c.body;
    EXPECT_EQ(failure.requestID(), "gen-1");
  }
  // Without a response there are no headers to read, so the failure has no retry time.
  EXPECT_EQ(OpenRouterErrorMapper::failure(429, "{}", nullptr, kNow).retryAt(), std::nullopt);
}

}  // namespace
}  // namespace glossweave
