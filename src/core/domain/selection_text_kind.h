#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/domain/raw_value.h"

namespace glossweave {

// The kind of field a selected text came from: the composer refines editable text, answers read-only text
// and lets the user choose for unknown.
enum class SelectionTextKind { editable, readOnly, unknown };

template <>
struct EnumRawValues<SelectionTextKind> {
  static constexpr std::array<std::pair<SelectionTextKind, std::string_view>, 3> table{{
      {SelectionTextKind::editable, "editable"},
      {SelectionTextKind::readOnly, "readOnly"},
      {SelectionTextKind::unknown, "unknown"},
  }};
};

}  // namespace glossweave
