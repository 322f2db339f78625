#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace glossweave::unicode {

// The "white space and line breaks" set: every space separator, line and paragraph separator,
// U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);

// `text` without white space and line breaks at either end. Invalid UTF-8 is left as it is.
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// True when nothing is left after trimming.
bool isBlank(std::string_view text);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);
// The length of the longest prefix of `bytes` that ends on a whole UTF-8 sequence (a stream cut
// inside a character keeps its tail for the next piece).
std::size_t completeUtf8Prefix(std::string_view bytes);

// Canonical equivalence: equal after normalisation to NFC ("é" precomposed equals "e" + U+0301).
bool canonicallyEqual(std::string_view a, std::string_view b);
std::string toNfc(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// Lower-cases with the root locale's rules.
std::string toLower(std::string_view text);

// Decodes one code point at `index`, advancing it; U+FFFD for a malformed sequence.
char32_t decodeUtf8(std::string_view text, std::size_t& index);
void appendUtf8(std::string& out, char32_t c);

// Latin-1 bytes (X11's STRING) as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);

}  // namespace glossweave::unicode
