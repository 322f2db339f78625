#pragma once

#include <cstdint>
#include <string>

#include "core/domain/connection_id.h"
#include "core/domain/model_descriptor.h"
#include "core/domain/spending_policy.h"

namespace glossweave {

// What a translation attempt runs against: a connection's model, reasoning option and spending policy as
// they were when the attempt started.
struct TranslationSelection {
  ConnectionID connectionID;
  // The connection's identity epoch when the selection was made; an attempt whose connection no longer has
  // it is stale.
  std::uint64_t epoch = 0;
  ModelDescriptor model;
  std::string reasoningOptionID;
  SpendingPolicy spendingPolicy = SpendingPolicy::accountBilling;
};

}  // namespace glossweave
