/*
 * Converts OpenRouter's model pages and key answer into model descriptors and usage reports. For
 * models, readModel separates two outcomes: a broken identity throws and fails the page, while a
 * model that lacks text or chat-completions support is skipped. Prices then decide how the model
 * is charged, with unreadable or negative ones treated as unknown. For usage, the query selects
 * which parts of the one key answer become allowances; absent parts are left out and parts of the
 * wrong type fail the answer.
 */
#include "providers/openrouter/openrouter_dto.h"

#include <string>
#include <unordered_set>

#include "base/unicode.h"
#include "core/domain/provider_failure.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

constexpr std::size_t kMaximumEffortBytes = 80;

[[noreturn]] void invalidResponse() {
  throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
}

// Elements that are not strings are passed over here, so readModel pairs this with isStringArray
// to reject mixed arrays.
bool containsString(const JsonValue& array, std::string_view wanted) {
  if (!array.isArray()) return false;
  for (std::size_t i = 0; i < array.size(); ++i) {
    const std::string* text = array.at(i).string();
    if (text && *text == wanted) return true;
  }
  return false;
}

// An array whose elements are all strings.
bool isStringArray(const JsonValue& value) {
  if (!value.isArray()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value.at(i).isString()) return false;
  }
  return true;
}

// A negative price counts as unknown and does not fail the model, so it can make a model neither
// free nor charged.
std::optional<Decimal> price(const JsonValue& pricing, std::string_view key) {
  auto value = ProviderWire::decimal(pricing[key]);
  if (value && value->isNegative()) return std::nullopt;
  return value;
}

// Throws when the identifier or name is unusable and returns nothing when the model is well formed
// but not usable here. The identity checks come first, so a blank name fails the page even for a
// model that would be skipped.
std::optional<ModelDescriptor> readModel(const JsonValue& model) {
  const std::string* id = model["id"].string();
  if (!id || id->empty()) invalidResponse();
  const std::string* name = model["name"].string();
  if (!name || unicode::isBlank(*name)) invalidResponse();

  JsonValue architecture = model["architecture"];
  if (!architecture.isObject() || architecture.size() == 0) return std::nullopt;
  JsonValue inputs = architecture["input_modalities"];
  JsonValue outputs = architecture["output_modalities"];
  if (!isStringArray(inputs) || !containsString(inputs, "text")) return std::nullopt;
  if (!isStringArray(outputs) || !containsString(outputs, "text")) return std::nullopt;
  JsonValue endpoints = model["endpoints"];
  if (!isStringArray(endpoints) || !containsString(endpoints, "/api/v1/chat/completions"))
    return std::nullopt;

  // Without a pricing object the lookups run on an empty value, leaving the three prices unset and
  // the charge unknown.
  JsonValue pricing = model["pricing"].isObject() ? model["pricing"] : JsonValue();
  auto prompt = price(pricing, "prompt");
  auto completion = price(pricing, "completion");
  auto request = price(pricing, "request");

  const bool freeSuffix = id->ends_with(":free");
  ModelCharge charge = ModelCharge::unknown;
  FreeModelAccess freeAccess = FreeModelAccess::unknown;
  // Both token prices must be present and zero; a missing one is not taken as zero.
  const bool zeroTokens = prompt && prompt->isZero() && completion && completion->isZero();
  // A missing request price counts as zero only for a ":free" identifier. With both token prices
  // zero and no request price, "a/b:free" is free, while "a/b" stays unknown. A request price that
  // is present but unreadable never counts as zero.
  const bool zeroRequest = (request && request->isZero()) || (!pricing.contains("request") && freeSuffix);
  if (zeroTokens && zeroRequest) {
    charge = ModelCharge::free;
    // Zero prices alone do not show that the model works without funding; only the suffix does. So
    // "a/b" with three zero prices is free of charge but has unknown access.
    freeAccess = freeSuffix ? FreeModelAccess::withoutFunding : FreeModelAccess::unknown;
  } else if (prompt.value_or(Decimal(0)) > Decimal(0) || completion.value_or(Decimal(0)) > Decimal(0) ||
             request.value_or(Decimal(0)) > Decimal(0)) {
    charge = ModelCharge::credits;
  }

  std::vector<ReasoningOption> options{ReasoningOption::automatic()};
  JsonValue efforts = model["reasoning"]["supported_efforts"];
  // Checking that all elements are strings comes first because the loop dereferences each one
  // without a test. An unsuitable list leaves just the automatic option.
  if (model["reasoning"].isObject() && isStringArray(efforts)) {
    for (std::size_t i = 0; i < efforts.size(); ++i) {
      const std::string& effort = *efforts.at(i).string();
      if (effort.empty() || effort.size() > kMaximumEffortBytes) continue;
      bool taken = false;
      // The comparison includes the automatic option already in the list, so an effort with its
      // identifier is not added again, and repeated efforts keep their first position.
      for (const auto& option : options) taken = taken || option.id == effort;
      if (!taken) options.push_back(ReasoningOption{effort, effort});
    }
  }

  ModelDescriptor descriptor;
  descriptor.reference = ModelReference{ProviderID{"openrouter"}, *id};
  descriptor.name = *name;
  descriptor.reasoningOptions = std::move(options);
  descriptor.defaultReasoningOptionID = ReasoningOption::kAutomaticID;
  descriptor.charge = charge;
  descriptor.freeAccess = freeAccess;
  descriptor.pricing = ModelPricing{prompt, completion, request};
  descriptor.contextLength = ProviderWire::integer(model["context_length"]);
  descriptor.expiresAt = ProviderWire::date(model["expiration_date"]);
  descriptor.supportsText = true;
  return descriptor;
}

// A decimal that must be readable (and non-negative when asked) when present; absent or null gives none.
std::optional<Decimal> checkedDecimal(const JsonValue& object, std::string_view key, bool nonnegative) {
  return ProviderWire::optionalNumber(object, key, nonnegative, false);
}

}  // namespace

std::vector<ModelDescriptor> OpenRouterDTO::models(const JsonValue& page) {
  JsonValue data = page["data"];
  ProviderWire::requireArrayOfObjects(data);
  std::vector<ModelDescriptor> models;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Skipped models leave no gap, but an exception from readModel discards the models already
    // collected from this page.
    if (auto model = readModel(data.at(i))) models.push_back(std::move(*model));
  }
  return models;
}

UsageReport OpenRouterDTO::usage(const JsonValue& keyAnswer, UsageQuery query,
                                 std::chrono::system_clock::time_point now) {
  JsonValue data = keyAnswer["data"];
  if (!data.isObject() || data.size() == 0) invalidResponse();
  std::vector<Allowance> allowances;

  // The recent query reads just the key's daily spending; any other query takes the branch with
  // limits and budgets. A missing "usage_daily" gives an available report with no allowances.
  if (query == UsageQuery::recent) {
    if (auto used = checkedDecimal(data, "usage_daily", true)) {
      Allowance allowance =
          ProviderWire::allowance("daily-key-usage", AllowanceUnit::usd, AllowanceScope::apiKey);
      allowance.used = used;
      allowances.push_back(std::move(allowance));
    }
  } else {
    JsonValue daily = data["free_model_daily_requests"];
    // Absent or null means there is no such allowance, while another type than an object fails the
    // answer. An object is reported even if its amounts are missing.
    if (!daily.isAbsentOrNull()) {
      if (!daily.isObject()) invalidResponse();
      Allowance allowance =
          ProviderWire::allowance("free-model-daily", AllowanceUnit::requests, AllowanceScope::account);
      allowance.used = ProviderWire::optionalNumber(daily, "used", true, true);
      allowance.limit = ProviderWire::optionalNumber(daily, "limit", true, true);
      allowance.remaining = ProviderWire::optionalNumber(daily, "remaining", true, true);
      allowance.resetsAt = ProviderWire::date(daily["resets_at"]);
      allowances.push_back(std::move(allowance));
    }

    auto limit = checkedDecimal(data, "limit", true);
    // The remaining amount may be negative, unlike the limit, so a key that has spent 12 of 10 can
    // be reported with -2 left.
    auto limitRemaining = checkedDecimal(data, "limit_remaining", false);
    // Either value alone is worth reporting; the other then stays unset and is not derived.
    if (limit || limitRemaining) {
      Allowance allowance =
          ProviderWire::allowance("key-credit-limit", AllowanceUnit::usd, AllowanceScope::apiKey);
      allowance.limit = limit;
      allowance.remaining = limitRemaining;
      allowances.push_back(std::move(allowance));
    }

    JsonValue budget = data["effective_budget"];
    if (!budget.isAbsentOrNull()) {
      if (!budget.isObject()) invalidResponse();
      AllowanceScope scope = AllowanceScope::unknown;
      // The budget's own scope decides whom the allowance belongs to: "member" maps to the account
      // and "workspace" to the team. Other texts, or none, keep it unknown and do not fail the
      // answer.
      if (const std::string* text = budget["scope"].string()) {
        if (*text == "key") scope = AllowanceScope::apiKey;
        if (*text == "member") scope = AllowanceScope::account;
        if (*text == "workspace") scope = AllowanceScope::team;
      }
      Allowance allowance = ProviderWire::allowance("effective-budget", AllowanceUnit::usd, scope);
      allowance.used = checkedDecimal(budget, "spend_usd", true);
      allowance.limit = checkedDecimal(budget, "limit_usd", true);
      allowance.remaining = checkedDecimal(budget, "remaining_usd", false);
      allowance.resetsAt = ProviderWire::date(budget["resets_at"]);
      allowances.push_back(std::move(allowance));
    }
  }
  return UsageReport::available(UsageSnapshot{std::move(allowances), now, false});
}

}  // namespace glossweave
