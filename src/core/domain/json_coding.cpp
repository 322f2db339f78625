/*
 * Turns the model values into their stored JSON and back. Writing nests small forms in larger
 * ones: a descriptor's JSON is built from those of its reference, reasoning options, charge and
 * pricing. Reading mirrors this: the readers of objects look keys up with `required` or
 * `optional`, check types with helpers such as `string` and `decimal`, and end a mismatch in
 * `fail`, which throws. The document pointer is handed down through nested reads so that `decimal`
 * can recover a number's exact digits.
 */
#include "core/domain/json_coding.h"

#include <cstdint>
#include <optional>

namespace glossweave {

namespace {

using json::Json;

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;
// Pairs with the e-9 exponent in `dateToJson`; the two have to agree or dates do not survive a
// round trip.
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

[[noreturn]] void fail(const std::string& message) {
  throw JsonDecodingError(message);
}

// A key holding null counts as missing, while an empty string or array passes. The reference
// points into `object`, so `object` has to outlive its use.
const Json& required(const Json& object, const char* key) {
  if (!object.is_object()) fail("expected an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) fail(std::string("missing key \"") + key + "\"");
  return *it;
}

// The value of an optional key, or null when the key is absent or holds null.
const Json* optional(const Json& object, const char* key) {
  if (!object.is_object()) fail("expected an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string string(const Json& value, const char* what) {
  if (!value.is_string()) fail(std::string("expected a string for ") + what);
  return value.get<std::string>();
}

// Asks the document first, as it can give the number as written, while the parsed value may
// already be a rounded double. `json::decimalOf` steps in when there is no document or it yields
// nothing for this value.
Decimal decimal(const Json& value, const json::Document* document, const char* what) {
  std::optional<Decimal> result;
  if (document != nullptr && value.is_number()) result = document->decimal(value);
  if (!result) result = json::decimalOf(value);
  if (!result) fail(std::string("expected a number for ") + what);
  return *result;
}

// Absent and null give nullopt, but a present value of the wrong type still throws, with the key
// as its name in the message.
std::optional<Decimal> optionalDecimal(const Json& object, const char* key, const json::Document* document) {
  const Json* value = optional(object, key);
  if (value == nullptr) return std::nullopt;
  return decimal(*value, document, key);
}

// A string outside the enumeration's raw values throws; it does not fall back to the `unknown`
// case that some of these enumerations have.
template <class E>
E enumeration(const Json& value, const char* what) {
  auto parsed = fromRawValue<E>(string(value, what));
  if (!parsed) fail(std::string("unknown value for ") + what);
  return *parsed;
}

template <class E>
Json enumerationToJson(E value) {
  return std::string(rawValue(value));
}

}  // namespace

Json toJson(const ProviderID& value) {
  return value.rawValue;
}
Json toJson(const ConnectionID& value) {
  return value.rawValue;
}

Json toJson(const ModelReference& value) {
  return Json{{"providerID", toJson(value.providerID)}, {"modelID", value.modelID}};
}

Json toJson(const ReasoningOption& value) {
  return Json{{"id", value.id}, {"name", value.name}};
}

Json toJson(ModelCharge value) {
  return enumerationToJson(value);
}
Json toJson(FreeModelAccess value) {
  return enumerationToJson(value);
}
Json toJson(SpendingPolicy value) {
  return enumerationToJson(value);
}
Json toJson(AllowanceUnit value) {
  return enumerationToJson(value);
}
Json toJson(AllowanceScope value) {
  return enumerationToJson(value);
}

// Starts from an explicit object so that a pricing with no prices is stored as {}. A null would be
// read back as no pricing at all.
Json toJson(const ModelPricing& value) {
  Json object = Json::object();
  if (value.inputPerToken) object["inputPerToken"] = json::decimalValue(*value.inputPerToken);
  if (value.outputPerToken) object["outputPerToken"] = json::decimalValue(*value.outputPerToken);
  if (value.perRequest) object["perRequest"] = json::decimalValue(*value.perRequest);
  return object;
}

Json toJson(const ModelDescriptor& value) {
  // An explicit array keeps an empty list as [], which the reader needs: it rejects null for
  // reasoningOptions.
  Json options = Json::array();
  for (const auto& option : value.reasoningOptions) options.push_back(toJson(option));
  Json object{
      {"reference", toJson(value.reference)},   {"name", value.name},
      {"reasoningOptions", std::move(options)}, {"defaultReasoningOptionID", value.defaultReasoningOptionID},
      {"charge", toJson(value.charge)},         {"freeAccess", toJson(value.freeAccess)},
      {"supportsText", value.supportsText},
  };
  if (value.pricing) object["pricing"] = toJson(*value.pricing);
  if (value.contextLength) object["contextLength"] = *value.contextLength;
  if (value.expiresAt) object["expiresAt"] = dateToJson(*value.expiresAt);
  return object;
}

Json dateToJson(std::chrono::system_clock::time_point date) {
  // A date 1.5 s after the reference date counts 978307201500000000 ns, is parsed as 978307201.5
  // and stored as 1.5; dates before the reference come out negative.
  auto sinceUnixEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  // In decimal, which is exact here: near the clock's ends the distance from the reference date does
  // not fit its 64-bit count of nanoseconds.
  auto seconds = *Decimal::parse(std::to_string(sinceUnixEpoch) + "e-9") - Decimal(kReferenceDateUnixSeconds);
  return json::decimalValue(seconds);
}

std::chrono::system_clock::time_point dateFromJson(const Json& value, const json::Document* document) {
  Decimal seconds = decimal(value, document, "date");
  // The reference date is added back before scaling, so a stored 1.5 gives 978307201500000000 ns.
  // Rounding drops digits finer than a nanosecond, and a result that does not fit 64 bits throws,
  // which leaves roughly 292 years either side of 1970.
  auto sinceUnixEpoch =
      ((seconds + Decimal(kReferenceDateUnixSeconds)) * Decimal(kNanosecondsPerSecond)).rounded(0).toInt64();
  if (!sinceUnixEpoch) fail("date out of range");
  // Where the clock ticks more coarsely than a nanosecond, the cast cuts the rest off towards
  // zero.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(*sinceUnixEpoch)));
}

template <>
ProviderID fromJson<ProviderID>(const Json& value, const json::Document*) {
  return ProviderID{string(value, "provider id")};
}

template <>
ConnectionID fromJson<ConnectionID>(const Json& value, const json::Document*) {
  return ConnectionID{string(value, "connection id")};
}

template <>
ModelReference fromJson<ModelReference>(const Json& value, const json::Document* document) {
  return ModelReference{fromJson<ProviderID>(required(value, "providerID"), document),
                        string(required(value, "modelID"), "modelID")};
}

template <>
ReasoningOption fromJson<ReasoningOption>(const Json& value, const json::Document*) {
  return ReasoningOption{string(required(value, "id"), "id"), string(required(value, "name"), "name")};
}

template <>
ModelCharge fromJson<ModelCharge>(const Json& value, const json::Document*) {
  return enumeration<ModelCharge>(value, "charge");
}

template <>
FreeModelAccess fromJson<FreeModelAccess>(const Json& value, const json::Document*) {
  return enumeration<FreeModelAccess>(value, "freeAccess");
}

template <>
SpendingPolicy fromJson<SpendingPolicy>(const Json& value, const json::Document*) {
  return enumeration<SpendingPolicy>(value, "spending policy");
}

template <>
AllowanceUnit fromJson<AllowanceUnit>(const Json& value, const json::Document*) {
  return enumeration<AllowanceUnit>(value, "allowance unit");
}

template <>
AllowanceScope fromJson<AllowanceScope>(const Json& value, const json::Document*) {
  return enumeration<AllowanceScope>(value, "allowance scope");
}

template <>
ModelPricing fromJson<ModelPricing>(const Json& value, const json::Document* document) {
  // Checked here so that the message names pricing; `optional` would only say that an object was
  // expected. {} is valid and gives a pricing with all three prices absent.
  if (!value.is_object()) fail("expected an object for pricing");
  return ModelPricing{optionalDecimal(value, "inputPerToken", document),
                      optionalDecimal(value, "outputPerToken", document),
                      optionalDecimal(value, "perRequest", document)};
}

template <>
ModelDescriptor fromJson<ModelDescriptor>(const Json& value, const json::Document* document) {
  // Fields are filled one by one and the first bad one throws, so a caller never gets a half-read
  // descriptor. `document` has to reach pricing and expiresAt, or their numbers may lose
  // exactness.
  ModelDescriptor descriptor;
  descriptor.reference = fromJson<ModelReference>(required(value, "reference"), document);
  descriptor.name = string(required(value, "name"), "name");
  const Json& options = required(value, "reasoningOptions");
  if (!options.is_array()) fail("expected an array for reasoningOptions");
  for (const auto& option : options)
    descriptor.reasoningOptions.push_back(fromJson<ReasoningOption>(option, document));
  descriptor.defaultReasoningOptionID =
      string(required(value, "defaultReasoningOptionID"), "defaultReasoningOptionID");
  descriptor.charge = fromJson<ModelCharge>(required(value, "charge"), document);
  descriptor.freeAccess = fromJson<FreeModelAccess>(required(value, "freeAccess"), document);
  if (const Json* pricing = optional(value, "pricing"))
    descriptor.pricing = fromJson<ModelPricing>(*pricing, document);
  if (const Json* length = optional(value, "contextLength")) {
    auto whole = decimal(*length, document, "contextLength").toInt64();
    if (!whole) fail("expected an integer for contextLength");
    descriptor.contextLength = *whole;
  }
  if (const Json* expiresAt = optional(value, "expiresAt"))
    descriptor.expiresAt = dateFromJson(*expiresAt, document);
  // Required even though the struct defaults it to false: the writer always puts it in, so a
  // stored descriptor without it is rejected.
  const Json& supportsText = required(value, "supportsText");
  if (!supportsText.is_boolean()) fail("expected a boolean for supportsText");
  descriptor.supportsText = supportsText.get<bool>();
  return descriptor;
}

}  // namespace glossweave
