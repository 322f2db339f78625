#pragma once

#include <optional>
#include <string_view>

namespace glossweave {

// The part of `text` that follows `previous` when `text` extends `previous` byte for byte (possibly
// empty); nothing when `previous` is empty or is not a prefix of `text`. A streamed answer reports the
// whole text so far; this tells when the shown text can simply be extended.
inline std::optional<std::string_view> streamingSuffix(std::string_view text, std::string_view previous) {
  if (previous.empty() || !text.starts_with(previous)) return std::nullopt;
  return text.substr(previous.size());
}

}  // namespace glossweave
