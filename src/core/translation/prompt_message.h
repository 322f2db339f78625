#pragma once

#include <string>

namespace glossweave {

// One chat message of a translation prompt.
struct PromptMessage {
  // "user" or "assistant".
  std::string role;
  std::string content;

  friend bool operator==(const PromptMessage&, const PromptMessage&) = default;
};

}  // namespace glossweave
