#pragma once

#include <chrono>
#include <vector>

#include "core/domain/model_descriptor.h"
#include "core/domain/usage_report.h"
#include "providers/wire/json_value.h"

namespace glossweave {

// Readers of Ollama Cloud's model tags, balance and 24-hour usage answers. Unknown keys are ignored; a
// model without completion capability is left out; a wrong shape fails the whole answer with
// `invalidResponse`.
class OllamaCloudDTO {
 public:
  OllamaCloudDTO() = delete;

  static std::vector<ModelDescriptor> models(const JsonValue& tags);
  // The included credit, the session and weekly windows and the purchased credit.
  static UsageReport balance(const JsonValue& answer, std::chrono::system_clock::time_point now);
  // The last 24 hours' totals; the only snapshot of the back-ends marked as delayed.
  static UsageReport usage(const JsonValue& answer, std::chrono::system_clock::time_point now);
};

}  // namespace glossweave
