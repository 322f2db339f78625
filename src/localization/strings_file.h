#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace glossweave {

// Hashes std::string and std::string_view alike, so that a table is searched without a copy of the key.
struct StringTableHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// One string table: key -> text, both UTF-8.
using StringTable = std::unordered_map<std::string, std::string, StringTableHash, std::equal_to<>>;

// Parses the old-style strings format: `"key" = "text";` entries (optionally inside one pair of
// braces), `"key";` meaning the key is its own text, unquoted words of letters, digits and "_$/:.-",
// /* */ and // comments, and the escapes \" \' \\ \a \b \f \n \r \t \v, octal \NNN and \UXXXX (UTF-16
// units; surrogate pairs are joined). The bytes are UTF-8 (a byte-order mark is skipped) or UTF-16
// with a byte-order mark. Later entries replace earlier ones with the same key.
// Returns nothing for anything else: malformed text, invalid encoding, or a value that is not a string.
std::optional<StringTable> parseStringsFile(std::string_view bytes);

}  // namespace glossweave
