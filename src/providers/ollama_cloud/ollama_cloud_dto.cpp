/*
 * Converts parsed Ollama Cloud JSON into the application's model descriptors and usage reports.
 * Each reader first checks the outer shape and throws invalidResponse when it does not fit, then
 * builds its result entry by entry through the ProviderWire helpers. Values that are merely
 * missing leave a field unset or an allowance out, so a sparse answer can still produce a valid
 * report. The readers keep no state, and the caller supplies the observation time.
 */
#include "providers/ollama_cloud/ollama_cloud_dto.h"

#include <string>
#include <unordered_set>

#include "core/domain/provider_failure.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

[[noreturn]] void invalidResponse() {
  throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
}

// The loop runs to the end even after a match, because one element that is not a string voids the
// whole list: ["completion", 3] gives false.
bool hasCapability(const JsonValue& capabilities, std::string_view wanted) {
  if (!capabilities.isArray()) return false;
  bool found = false;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    const std::string* text = capabilities.at(i).string();
    if (!text) return false;  // not an array of strings
    found = found || *text == wanted;
  }
  return found;
}

}  // namespace

std::vector<ModelDescriptor> OllamaCloudDTO::models(const JsonValue& tags) {
  JsonValue list = tags["models"];
  ProviderWire::requireArrayOfObjects(list);
  std::vector<ModelDescriptor> models;
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    JsonValue entry = list.at(i);
    const std::string* name = entry["name"].string();
    // The name is checked before the capability, so a nameless entry fails the whole list even if
    // it would have been left out anyway.
    if (!name || name->empty()) invalidResponse();
    if (!hasCapability(entry["capabilities"], "completion")) continue;
    // Names are recorded after the capability check, so the first entry with completion wins, and
    // an earlier namesake without it does not block a later usable one.
    if (!names.insert(*name).second) continue;
    ModelDescriptor model;
    model.reference = ModelReference{ProviderID{"ollama-cloud"}, *name};
    model.name = *name;
    model.reasoningOptions = {ReasoningOption::automatic()};
    model.defaultReasoningOptionID = ReasoningOption::kAutomaticID;
    model.charge = ModelCharge::credits;
    model.freeAccess = FreeModelAccess::unknown;
    model.supportsText = true;
    models.push_back(std::move(model));
  }
  return models;
}

UsageReport OllamaCloudDTO::balance(const JsonValue& answer, std::chrono::system_clock::time_point now) {
  JsonValue included = answer["included"];
  JsonValue purchased = answer["purchased"];
  // Either part alone is enough; the answer fails when neither is an object.
  if (!included.isObject() && !purchased.isObject()) invalidResponse();
  std::vector<Allowance> allowances;

  if (included.isObject() && (included.contains("balance_usd") || included.contains("allowance_usd"))) {
    Allowance credits =
        ProviderWire::allowance("included-credits", AllowanceUnit::usd, AllowanceScope::unknown);
    // The balance may be negative and is kept as it comes, whereas the allowance below must not
    // be.
    credits.remaining = ProviderWire::optionalNumber(included, "balance_usd", false, false);
    credits.limit = ProviderWire::optionalNumber(included, "allowance_usd", true, false);
    // Use is derived only when the balance lies between zero and the allowance. An allowance of 20
    // with 12.5 left gives 7.5 used; a balance of -3 or 25 leaves `used` unset, since the
    // subtraction would give 23 or -5.
    if (credits.limit && credits.remaining && !credits.remaining->isNegative() &&
        *credits.remaining <= *credits.limit) {
      credits.used = *credits.limit - *credits.remaining;
    }
    if (included["period"].isObject()) credits.resetsAt = ProviderWire::date(included["period"]["until"]);
    allowances.push_back(std::move(credits));
  }

  if (included.isObject()) {
    // Each word serves both as the JSON key and as the end of the allowance identifier, so
    // "session" becomes "included-session". Renaming one here changes both.
    for (std::string_view window : {"session", "weekly"}) {
      JsonValue values = included[window];
      if (!values.isObject()) continue;
      Allowance allowance = ProviderWire::allowance("included-" + std::string(window), AllowanceUnit::percent,
                                                    AllowanceScope::unknown);
      allowance.limit = Decimal(100);
      allowance.remaining = ProviderWire::optionalNumber(values, "remaining_percent", true, false);
      if (allowance.remaining) {
        // A share above 100 would make the derived use negative, so it fails the whole answer. A
        // remaining 35 gives 65 used; a missing share still yields the allowance, with its limit
        // and reset time but no amounts left or used.
        if (*allowance.remaining > Decimal(100)) invalidResponse();
        allowance.used = Decimal(100) - *allowance.remaining;
      }
      allowance.resetsAt = ProviderWire::date(values["resets_at"]);
      allowances.push_back(std::move(allowance));
    }
  }

  if (purchased.isObject()) {
    Allowance allowance =
        ProviderWire::allowance("purchased-credits", AllowanceUnit::usd, AllowanceScope::unknown);
    allowance.remaining = ProviderWire::optionalNumber(purchased, "balance_usd", false, false);
    allowances.push_back(std::move(allowance));
  }
  return UsageReport::available(UsageSnapshot{std::move(allowances), now, false});
}

UsageReport OllamaCloudDTO::usage(const JsonValue& answer, std::chrono::system_clock::time_point now) {
  JsonValue totals = answer["totals"];
  if (!totals.isObject()) invalidResponse();
  AllowanceScope scope = AllowanceScope::unknown;
  // A scope that is missing or has another text stays unknown instead of failing the answer.
  if (const std::string* text = answer["scope"].string()) {
    if (*text == "self") scope = AllowanceScope::account;
    if (*text == "team") scope = AllowanceScope::team;
  }
  struct Row {
    std::string_view key;
    std::string_view id;
    AllowanceUnit unit;
  };
  static constexpr Row kRows[] = {
      {"request_count", "recent-requests", AllowanceUnit::requests},
      {"usage_usd", "recent-cost", AllowanceUnit::usd},
      {"input_tokens", "recent-input", AllowanceUnit::tokens},
      {"output_tokens", "recent-output", AllowanceUnit::tokens},
  };
  std::vector<Allowance> allowances;
  for (const Row& row : kRows) {
    // The last argument is true for requests and tokens and false for money, so cost is read under
    // a different rule from the counts.
    auto used = ProviderWire::optionalNumber(totals, row.key, true, row.unit != AllowanceUnit::usd);
    // A missing total drops its row, so an empty `totals` object gives an available report with no
    // allowances.
    if (!used) continue;
    Allowance allowance = ProviderWire::allowance(std::string(row.id), row.unit, scope);
    allowance.used = used;
    allowances.push_back(std::move(allowance));
  }
  return UsageReport::available(UsageSnapshot{std::move(allowances), now, true});
}

}  // namespace glossweave
