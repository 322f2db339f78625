#pragma once

#include <optional>
#include <string>

#include "core/domain/request_usage.h"

namespace glossweave {

// A back-end's answer to a completed request.
struct TranslationResult {
  // The whole translated text.
  std::string text;
  // The model that answered, as the service names it.
  std::optional<std::string> modelID;
  // The service's request identifier.
  std::optional<std::string> requestID;
  std::optional<RequestUsage> usage;
};

}  // namespace glossweave
