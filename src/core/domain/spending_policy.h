#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/domain/raw_value.h"

namespace glossweave {

// What a connection may spend: any model billed to the account, or only models free without funding.
enum class SpendingPolicy { accountBilling, freeOnly };

template <>
struct EnumRawValues<SpendingPolicy> {
  static constexpr std::array<std::pair<SpendingPolicy, std::string_view>, 2> table{{
      {SpendingPolicy::accountBilling, "accountBilling"},
      {SpendingPolicy::freeOnly, "freeOnly"},
  }};
};

}  // namespace glossweave
