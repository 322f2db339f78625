#pragma once

#include <compare>
#include <functional>
#include <string>

namespace glossweave {

// Identifier of one configured provider connection (the connection store makes it from a new UUID). Opaque
// to the core domain; its JSON form is the bare string.
struct ConnectionID {
  std::string rawValue;

  friend bool operator==(const ConnectionID&, const ConnectionID&) = default;
  friend auto operator<=>(const ConnectionID&, const ConnectionID&) = default;
};

}  // namespace glossweave

template <>
struct std::hash<glossweave::ConnectionID> {
  std::size_t operator()(const glossweave::ConnectionID& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue);
  }
};
