#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/domain/raw_value.h"

namespace glossweave {

// What the popup's composer does with its text: translate a reply, or refine the translation.
// `allCases<TranslationComposerMode>()` lists them in the order the mode picker shows.
enum class TranslationComposerMode { reply, refinement };

template <>
struct EnumRawValues<TranslationComposerMode> {
  static constexpr std::array<std::pair<TranslationComposerMode, std::string_view>, 2> table{{
      {TranslationComposerMode::reply, "reply"},
      {TranslationComposerMode::refinement, "refinement"},
  }};
};

}  // namespace glossweave
