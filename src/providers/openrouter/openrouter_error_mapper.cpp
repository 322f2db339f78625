#include "providers/openrouter/openrouter_error_mapper.h"

#include <limits>
#include <optional>
#include <string>

#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

JsonValue objectOrEmpty(std::string_view body) {
  try {
    return ProviderWire::object(body);
  } catch (const ProviderFailure&) {
    return {};
  }
}

}  // namespace

ProviderFailure OpenRouterErrorMapper::failure(int status, std::string_view body,
                                               const HTTPResponse* response,
                                               std::chrono::system_clock::time_point now) {
  JsonValue root = objectOrEmpty(body);
  JsonValue error = root["error"].isObject() ? root["error"] : JsonValue();
  JsonValue metadata = error["metadata"].isObject() ? error["metadata"] : JsonValue();
  std::optional<std::string> limitSource;
  if (const std::string* source = metadata["limit_source"].string()) limitSource = *source;

  // An integer code in the body stands in for the status. One too large for any status still
  // overrides it: it matches no row below and is carried as no status at all.
  std::optional<int> effectiveCode = status;
  if (auto bodyCode = ProviderWire::integer(error["code"])) {
    effectiveCode = *bodyCode <= std::numeric_limits<int>::max() ? std::optional(static_cast<int>(*bodyCode))
                                                                 : std::nullopt;
  }
  const int code = effectiveCode.value_or(-1);

  Kind kind;
  switch (code) {
    case 400:
      kind = Kind::invalidConfiguration;
      break;
    case 401:
      kind = Kind::authentication;
      break;
    case 402:
      if (limitSource == "openrouter_in_flight_budget") {
        kind = Kind::requestLimit;
      } else if (limitSource == "openrouter_key_limit") {
        kind = Kind::usageLimit;
      } else {
        kind = Kind::creditsExhausted;
      }
      break;
    case 403:
      if (limitSource == "openrouter_guardrail_budget" || limitSource == "openrouter_workspace_budget" ||
          limitSource == "openrouter_key_limit") {
        kind = Kind::usageLimit;
      } else {
        kind = Kind::permission;
      }
      break;
    case 404:
      kind = Kind::modelUnavailable;
      break;
    case 408:
      kind = Kind::unavailable;
      break;
    case 429:
      kind = Kind::requestLimit;
      break;
    default:
      if (code >= 500 && code <= 599) {
        kind = Kind::unavailable;
      } else if (const std::string* stringCode = error["code"].string();
                 stringCode && *stringCode == "model_not_found") {
        kind = Kind::modelUnavailable;
      } else {
        kind = Kind::invalidResponse;
      }
  }

  std::optional<std::chrono::system_clock::time_point> retryAt;
  if (kind == Kind::usageLimit) {
    if (const std::string* resetsAt = metadata["resets_at"].string())
      retryAt = ProviderWire::internetDate(*resetsAt);
  }
  if (!retryAt) retryAt = ProviderWire::retryAt(response, now);

  auto scope = ProviderFailure::LimitScope::unknown;
  if (kind == Kind::usageLimit || limitSource == "openrouter_in_flight_budget") {
    scope = ProviderFailure::LimitScope::connection;
  }
  return ProviderFailure(kind, retryAt, ProviderWire::requestID(response), effectiveCode, scope);
}

}  // namespace glossweave
