/*
 * Turns the bytes of a strings file into a table of keys and texts, or into nothing when any part
 * is malformed; a failure never yields a partial table. The entry point first brings the input to
 * UTF-8 without a byte-order mark and checks its encoding, then hands a view of it to a parser
 * made for that one run. The parser moves through the text with a single shared position: reading
 * a string or a punctuation mark alternates with skipping space and comments, and each step starts
 * where the one before it stopped.
 */
#include "localization/strings_file.h"

#include "base/ascii.h"
#include "base/unicode.h"

#include <unicode/unistr.h>

#include <cstdint>

namespace glossweave {

namespace {

// UTF-16 with a byte-order mark, as UTF-8; nothing for an odd length or unpaired surrogates.
std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    // In little-endian order the bytes 41 00 give (0x00 << 8) | 0x41, the unit for "A".
    units.push_back(static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  // ICU would write an unpaired surrogate as U+FFFD and the result would pass as valid UTF-8, so
  // pairing is checked on the units first. The extra step over a low surrogate keeps it from being
  // taken for a lone one.
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] >= 0xD800 && units[i] <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
      return std::nullopt;
    }
  }
  std::string text;
  icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(text);
  return text;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<StringTable> parse() {
    StringTable table;
    if (!skipSpaceAndComments()) return std::nullopt;
    bool braced = peek('{');
    if (braced) {
      ++position_;
      if (!skipSpaceAndComments()) return std::nullopt;
    }
    // Only a braced file ends at "}"; without braces that character reaches readString, which
    // refuses it. Empty input skips the loop and gives an empty table, not a failure.
    while (position_ < text_.size() && !(braced && peek('}'))) {
      auto key = readString();
      if (!key || !skipSpaceAndComments()) return std::nullopt;
      std::optional<std::string> value;
      if (peek('=')) {
        ++position_;
        if (!skipSpaceAndComments()) return std::nullopt;
        value = readString();
        if (!value || !skipSpaceAndComments()) return std::nullopt;
      } else {
        // This has to be a copy, since the key itself is moved into the table below.
        value = *key;
      }
      if (!peek(';')) return std::nullopt;
      ++position_;
      table.insert_or_assign(std::move(*key), std::move(*value));
      if (!skipSpaceAndComments()) return std::nullopt;
    }
    if (braced) {
      if (!peek('}')) return std::nullopt;
      ++position_;
      if (!skipSpaceAndComments()) return std::nullopt;
    }
    if (position_ != text_.size()) return std::nullopt;
    return table;
  }

 private:
  bool peek(char c) const { return position_ < text_.size() && text_[position_] == c; }

  // Skips white space and comments; false for a comment that never ends.
  bool skipSpaceAndComments() {
    while (position_ < text_.size()) {
      char c = text_[position_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++position_;
      } else if (text_.substr(position_, 3) == "\u2028" || text_.substr(position_, 3) == "\u2029") {
        position_ += 3;
      } else if (text_.substr(position_, 2) == "//") {
        auto end = text_.find_first_of("\n\r", position_);
        position_ = end == std::string_view::npos ? text_.size() : end;
      } else if (text_.substr(position_, 2) == "/*") {
        auto end = text_.find("*/", position_ + 2);
        if (end == std::string_view::npos) return false;
        position_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  static bool isUnquotedCharacter(char c) {
    return ascii::isAlphanumeric(c) || c == '_' || c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
  }

  std::optional<std::string> readString() {
    // The opening quote is consumed and passed on, so only the same kind closes the string: "it's"
    // keeps its apostrophe.
    if (peek('"') || peek('\'')) return readQuoted(text_[position_++]);
    auto start = position_;
    while (position_ < text_.size() && isUnquotedCharacter(text_[position_])) {
      // "//" or "/*" starts a comment, not a word.
      if (text_[position_] == '/' && position_ + 1 < text_.size() &&
          (text_[position_ + 1] == '/' || text_[position_ + 1] == '*')) {
        break;
      }
      ++position_;
    }
    // An empty word is a failure, while a quoted "" is a valid empty string.
    if (position_ == start) return std::nullopt;
    return std::string(text_.substr(start, position_ - start));
  }

  // One \U escape after the "\U": up to four hex digits, a UTF-16 unit.
  char32_t readUtf16Unit() {
    char32_t unit = 0;
    for (int digits = 0; digits < 4 && position_ < text_.size(); ++digits) {
      int value = ascii::hexValue(text_[position_]);
      if (value < 0) break;
      unit = unit * 16 + static_cast<char32_t>(value);
      ++position_;
    }
    return unit;
  }

  std::optional<std::string> readQuoted(char quote) {
    std::string result;
    while (position_ < text_.size()) {
      char c = text_[position_++];
      if (c == quote) return result;
      if (c != '\\') {
        result += c;
        continue;
      }
      if (position_ >= text_.size()) return std::nullopt;
      char escape = text_[position_++];
      switch (escape) {
        case 'a':
          result += '\a';
          break;
        case 'b':
          result += '\b';
          break;
        case 'f':
          result += '\f';
          break;
        case 'n':
          result += '\n';
          break;
        case 'r':
          result += '\r';
          break;
        case 't':
          result += '\t';
          break;
        case 'v':
          result += '\v';
          break;
        case 'U': {
          char32_t unit = readUtf16Unit();
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(position_, 2) == "\\U") {
            auto saved = position_;
            position_ += 2;
            char32_t low = readUtf16Unit();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // For example, \UD83D\UDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              unicode::appendUtf8(result, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            // The second escape was no low surrogate, so going back lets the main loop decode it
            // by itself.
            position_ = saved;
          }
          // A lone surrogate has no UTF-8 form.
          unicode::appendUtf8(result, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
          break;
        }
        default:
          if (escape >= '0' && escape <= '7') {
            // The first digit is already consumed, so at most two more follow: \101 goes through 1
            // and 8 to 65, "A". The value is a code point, so \351 (233) becomes two UTF-8 bytes.
            char32_t value = static_cast<char32_t>(escape - '0');
            for (int digits = 1;
                 digits < 3 && position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '7';
                 ++digits) {
              value = value * 8 + static_cast<char32_t>(text_[position_++] - '0');
            }
            unicode::appendUtf8(result, value);
          } else {
            // \" \' \\ and any other escaped character stand for themselves.
            result += escape;
          }
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

std::optional<StringTable> parseStringsFile(std::string_view bytes) {
  std::string converted;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    auto text = utf16ToUtf8(bytes.substr(2), bytes[0] == '\xFE');
    if (!text) return std::nullopt;
    // The parser keeps only a view, so the converted text has to live in this function until
    // parsing ends.
    converted = std::move(*text);
    bytes = converted;
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }
  // Checked up front because the string readers copy non-ASCII bytes through unchanged.
  if (!unicode::isValidUtf8(bytes)) return std::nullopt;
  return Parser(bytes).parse();
}

}  // namespace glossweave
