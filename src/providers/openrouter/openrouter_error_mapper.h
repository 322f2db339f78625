#pragma once

#include <chrono>
#include <string_view>

#include "core/domain/provider_failure.h"
#include "providers/transport/http_response.h"

namespace glossweave {

// Turns an OpenRouter error answer (a non-2xx response, or a 2xx body or stream event carrying "error")
// into a ProviderFailure. An integer "code" in the body overrides the HTTP status.
class OpenRouterErrorMapper {
 public:
  OpenRouterErrorMapper() = delete;

  static ProviderFailure failure(int status, std::string_view body, const HTTPResponse* response,
                                 std::chrono::system_clock::time_point now);
};

}  // namespace glossweave
