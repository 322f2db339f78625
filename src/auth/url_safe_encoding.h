#pragma once

// Unpadded base64url (RFC 4648, section 5), as OAuth and JSON Web Tokens use it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

// Standard base64 with "+" turned into "-", "/" into "_" and every "=" removed.
std::string encodeBase64URL(std::span<const std::uint8_t> bytes);
std::string encodeBase64URL(std::string_view bytes);

// Strict decoding: nothing for an empty text, any character outside A-Z a-z 0-9 - _ (so padding,
// "+", "/", white space and non-ASCII are refused), a length that leaves remainder 1 modulo 4, or
// unused trailing bits that are not zero (the text must be the canonical encoding of its bytes).
std::optional<std::vector<std::uint8_t>> decodeBase64URL(std::string_view text);

}  // namespace glossweave
