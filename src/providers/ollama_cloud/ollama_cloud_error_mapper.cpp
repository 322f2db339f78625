#include "providers/ollama_cloud/ollama_cloud_error_mapper.h"

#include <optional>

#include "providers/wire/provider_wire.h"

namespace glossweave {

ProviderFailure OllamaCloudErrorMapper::failure(int status, std::string_view body,
                                                const HTTPResponse* response,
                                                std::chrono::system_clock::time_point now) {
  using Kind = ProviderFailure::Kind;
  JsonValue error = ProviderWire::errorObject(body);
  // An integer code in the body stands in for the status; one too large for any status is carried as no
  // status at all and reads as an unknown code.
  std::optional<int> effectiveCode = ProviderWire::effectiveCode(status, error);
  const Kind kind = ProviderWire::failureKind(effectiveCode.value_or(-1));
  return ProviderFailure(kind, ProviderWire::retryAt(response, now), ProviderWire::requestID(response),
                         effectiveCode, ProviderFailure::LimitScope::unknown);
}

}  // namespace glossweave
