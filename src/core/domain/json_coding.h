#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/domain/allowance.h"
#include "core/domain/connection_id.h"
#include "core/domain/model_descriptor.h"
#include "core/domain/model_reference.h"
#include "core/domain/provider_id.h"
#include "core/domain/reasoning_option.h"
#include "core/domain/spending_policy.h"

namespace glossweave {

// A JSON value that is not the stored form of the type asked for: a required key absent, null or of the
// wrong type, or an enumeration string outside its cases.
class JsonDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Storage forms of the model values, as the connection store keeps them: identifiers and enumerations as
// bare strings, absent optional values left out, dates as seconds since 2001-01-01 00:00:00 UTC and prices
// as JSON numbers with their exact decimal digits. Write them with `json::write`, which keeps those digits.
json::Json toJson(const ProviderID& value);
json::Json toJson(const ConnectionID& value);
json::Json toJson(const ModelReference& value);
json::Json toJson(const ReasoningOption& value);
json::Json toJson(ModelCharge value);
json::Json toJson(FreeModelAccess value);
json::Json toJson(const ModelPricing& value);
json::Json toJson(const ModelDescriptor& value);
json::Json toJson(SpendingPolicy value);
json::Json toJson(AllowanceUnit value);
json::Json toJson(AllowanceScope value);

// Reads the stored form of T from `value`; throws JsonDecodingError. Unknown keys are ignored. Pass the
// document `value` belongs to so that prices read back exactly as written; without it, numbers that were
// parsed as floating point go through their shortest text form.
template <class T>
T fromJson(const json::Json& value, const json::Document* document = nullptr);

template <>
ProviderID fromJson<ProviderID>(const json::Json& value, const json::Document* document);
template <>
ConnectionID fromJson<ConnectionID>(const json::Json& value, const json::Document* document);
template <>
ModelReference fromJson<ModelReference>(const json::Json& value, const json::Document* document);
template <>
ReasoningOption fromJson<ReasoningOption>(const json::Json& value, const json::Document* document);
template <>
ModelCharge fromJson<ModelCharge>(const json::Json& value, const json::Document* document);
template <>
FreeModelAccess fromJson<FreeModelAccess>(const json::Json& value, const json::Document* document);
template <>
ModelPricing fromJson<ModelPricing>(const json::Json& value, const json::Document* document);
template <>
ModelDescriptor fromJson<ModelDescriptor>(const json::Json& value, const json::Document* document);
template <>
SpendingPolicy fromJson<SpendingPolicy>(const json::Json& value, const json::Document* document);
template <>
AllowanceUnit fromJson<AllowanceUnit>(const json::Json& value, const json::Document* document);
template <>
AllowanceScope fromJson<AllowanceScope>(const json::Json& value, const json::Document* document);

// Parses `text` and reads T from its root; malformed text throws json::ParseError.
template <class T>
T fromJsonText(std::string_view text) {
  auto document = json::Document::parse(text);
  return fromJson<T>(document.root(), &document);
}

// Dates in the stored form: seconds since 2001-01-01 00:00:00 UTC, written exactly to the nanosecond.
json::Json dateToJson(std::chrono::system_clock::time_point date);
std::chrono::system_clock::time_point dateFromJson(const json::Json& value,
                                                   const json::Document* document = nullptr);

}  // namespace glossweave
