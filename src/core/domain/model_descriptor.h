#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "core/domain/model_reference.h"
#include "core/domain/raw_value.h"
#include "core/domain/reasoning_option.h"

namespace glossweave {

// How a model is paid for.
enum class ModelCharge { free, subscription, credits, unknown };

// Whether a free model can be used without funding the account.
enum class FreeModelAccess { withoutFunding, requiresFunding, unknown };

template <>
struct EnumRawValues<ModelCharge> {
  static constexpr std::array<std::pair<ModelCharge, std::string_view>, 4> table{{
      {ModelCharge::free, "free"},
      {ModelCharge::subscription, "subscription"},
      {ModelCharge::credits, "credits"},
      {ModelCharge::unknown, "unknown"},
  }};
};

template <>
struct EnumRawValues<FreeModelAccess> {
  static constexpr std::array<std::pair<FreeModelAccess, std::string_view>, 3> table{{
      {FreeModelAccess::withoutFunding, "withoutFunding"},
      {FreeModelAccess::requiresFunding, "requiresFunding"},
      {FreeModelAccess::unknown, "unknown"},
  }};
};

// Prices of a model as the service publishes them. Decimals compare by value (2.50 equals 2.5).
struct ModelPricing {
  std::optional<Decimal> inputPerToken;
  std::optional<Decimal> outputPerToken;
  std::optional<Decimal> perRequest;

  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

// One model of a provider.
struct ModelDescriptor {
  ModelReference reference;
  std::string name;
  std::vector<ReasoningOption> reasoningOptions;
  std::string defaultReasoningOptionID;
  ModelCharge charge = ModelCharge::unknown;
  FreeModelAccess freeAccess = FreeModelAccess::unknown;
  std::optional<ModelPricing> pricing;
  std::optional<std::int64_t> contextLength;
  // When the service retires the model.
  std::optional<std::chrono::system_clock::time_point> expiresAt;
  bool supportsText = false;

  // The descriptor's identity in lists.
  const ModelReference& id() const { return reference; }

  // Free and usable without funding the account: the test of the free-only spending policy.
  bool isFreeWithoutFunding() const {
    return charge == ModelCharge::free && freeAccess == FreeModelAccess::withoutFunding;
  }

  friend bool operator==(const ModelDescriptor&, const ModelDescriptor&) = default;
};

}  // namespace glossweave
