#pragma once

#include <cstdint>
#include <optional>

#include "base/decimal.h"

namespace glossweave {

// Token and cost figures of one response, as the service reports them.
struct RequestUsage {
  std::optional<std::int64_t> inputTokens;
  std::optional<std::int64_t> outputTokens;
  // The cost in US dollars.
  std::optional<Decimal> costUSD;

  friend bool operator==(const RequestUsage&, const RequestUsage&) = default;
};

}  // namespace glossweave
