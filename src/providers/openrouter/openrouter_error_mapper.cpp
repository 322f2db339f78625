#include "providers/openrouter/openrouter_error_mapper.h"

#include <optional>
#include <string>

#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

}  // namespace

ProviderFailure OpenRouterErrorMapper::failure(int status, std::string_view body,
                                               const HTTPResponse* response,
                                               std::chrono::system_clock::time_point now) {
  JsonValue error = ProviderWire::errorObject(body);
  JsonValue metadata = error["metadata"].isObject() ? error["metadata"] : JsonValue();
  std::optional<std::string> limitSource;
  if (const std::string* source = metadata["limit_source"].string()) limitSource = *source;

  // An integer code in the body stands in for the status; one too large for any status is carried as no
  // status at all and reads as an unknown code.
  std::optional<int> effectiveCode = ProviderWire::effectiveCode(status, error);
  const int code = effectiveCode.value_or(-1);

  // The shared reading of the code, refined by what this service says about limits and models.
  Kind kind = ProviderWire::failureKind(code);
  switch (code) {
    case 400:
      kind = Kind::invalidConfiguration;
      break;
    case 402:
      if (limitSource == "openrouter_in_flight_budget") {
        kind = Kind::requestLimit;
      } else if (limitSource == "openrouter_key_limit") {
        kind = Kind::usageLimit;
      }
      break;
    case 403:
      if (limitSource == "openrouter_guardrail_budget" || limitSource == "openrouter_workspace_budget" ||
          limitSource == "openrouter_key_limit") {
        kind = Kind::usageLimit;
      }
      break;
    default:
      if (const std::string* stringCode = error["code"].string();
          kind == Kind::invalidResponse && stringCode && *stringCode == "model_not_found") {
        kind = Kind::modelUnavailable;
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
