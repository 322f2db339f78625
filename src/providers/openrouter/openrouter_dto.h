#pragma once

#include <chrono>
#include <vector>

#include "core/domain/model_descriptor.h"
#include "core/domain/usage_query.h"
#include "core/domain/usage_report.h"
#include "providers/wire/json_value.h"

namespace glossweave {

// Readers of OpenRouter's model pages and key answer. Unknown keys are ignored; a model the application
// cannot use is left out; a response of the wrong shape fails as a whole with `invalidResponse`.
class OpenRouterDTO {
 public:
  OpenRouterDTO() = delete;

  // The usable models of one "models/user" page, in page order.
  static std::vector<ModelDescriptor> models(const JsonValue& page);

  // The key's usage for `query`, always an available report observed at `now` and not delayed.
  static UsageReport usage(const JsonValue& keyAnswer, UsageQuery query,
                           std::chrono::system_clock::time_point now);
};

}  // namespace glossweave
