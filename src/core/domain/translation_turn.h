#pragma once

#include <optional>
#include <string>

namespace glossweave {

// One completed exchange of a conversation: the refinement instruction (none for the first translation of
// a source) and the text the model returned.
struct TranslationTurn {
  std::optional<std::string> instruction;
  std::string result;

  friend bool operator==(const TranslationTurn&, const TranslationTurn&) = default;
};

}  // namespace glossweave
