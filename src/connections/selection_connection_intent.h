#pragma once

#include <cstdint>
#include <optional>

#include "core/domain/connection_id.h"

namespace glossweave {

// The provider connection a selection capture is made for: its identifier and, when the connection had
// an established identity at the time, its identity epoch.
struct SelectionConnectionIntent {
  ConnectionID connectionID;
  std::optional<std::uint64_t> epoch;

  friend bool operator==(const SelectionConnectionIntent&, const SelectionConnectionIntent&) = default;
};

}  // namespace glossweave
