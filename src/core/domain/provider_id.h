#pragma once

#include <compare>
#include <functional>
#include <string>

namespace glossweave {

// Identifier of a provider back-end: "chatgpt", "openrouter" or "ollama-cloud". Its JSON form is the
// bare string.
struct ProviderID {
  std::string rawValue;

  friend bool operator==(const ProviderID&, const ProviderID&) = default;
  friend auto operator<=>(const ProviderID&, const ProviderID&) = default;
};

}  // namespace glossweave

template <>
struct std::hash<glossweave::ProviderID> {
  std::size_t operator()(const glossweave::ProviderID& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue);
  }
};
