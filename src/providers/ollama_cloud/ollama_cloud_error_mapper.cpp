#include "providers/ollama_cloud/ollama_cloud_error_mapper.h"

#include <limits>

#include "providers/wire/provider_wire.h"

namespace glossweave {

ProviderFailure OllamaCloudErrorMapper::failure(int status, std::string_view body,
                                                const HTTPResponse* response,
                                                std::chrono::system_clock::time_point now) {
  using Kind = ProviderFailure::Kind;
  JsonValue root;
  try {
    root = ProviderWire::object(body);
  } catch (const ProviderFailure&) {
  }
  JsonValue error = root["error"].isObject() ? root["error"] : JsonValue();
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
    case 401:
      kind = Kind::authentication;
      break;
    case 402:
      kind = Kind::creditsExhausted;
      break;
    case 403:
      kind = Kind::permission;
      break;
    case 404:
      kind = Kind::modelUnavailable;
      break;
    case 408:
    case 429:
      kind = code == 408 ? Kind::unavailable : Kind::requestLimit;
      break;
    default:
      kind = code >= 500 && code <= 599 ? Kind::unavailable : Kind::invalidResponse;
  }
  return ProviderFailure(kind, ProviderWire::retryAt(response, now), ProviderWire::requestID(response),
                         effectiveCode, ProviderFailure::LimitScope::unknown);
}

}  // namespace glossweave
