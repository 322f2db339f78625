#pragma once

#include <chrono>
#include <string_view>

#include "core/domain/provider_failure.h"
#include "providers/transport/http_response.h"

namespace glossweave {

// Turns an Ollama Cloud error answer into a ProviderFailure. An integer "code" in the body's "error"
// object overrides the HTTP status.
class OllamaCloudErrorMapper {
 public:
  OllamaCloudErrorMapper() = delete;

  static ProviderFailure failure(int status, std::string_view body, const HTTPResponse* response,
                                 std::chrono::system_clock::time_point now);
};

}  // namespace glossweave
