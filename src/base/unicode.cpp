/*
 * Converts between UTF-8 bytes and code points by hand, and leaves work that needs Unicode tables
 * to ICU. Validation and decoding share one strict decoder, so they agree on what is malformed;
 * trimming and the blank test build on that decoding. Normalisation, lower-casing and character
 * counting take another path: the text becomes a UTF-16 ICU string and, where text is returned,
 * goes back to UTF-8. The functions keep no state between calls.
 */
#include "base/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace glossweave::unicode {

bool isWhitespaceOrNewline(char32_t c) {
  // Tab to carriage return and U+0085 are control characters by category, so the separator test
  // below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

namespace {

// Decodes the well-formed sequence at `index` into `out` and advances past it; false (and `index`
// unchanged) for a malformed or cut-off sequence.
bool decodeStrict(std::string_view text, std::size_t& index, char32_t& out) {
  // The cast matters where char is signed: a lead byte such as 0xC3 would otherwise compare as
  // negative.
  auto first = static_cast<unsigned char>(text[index]);
  if (first < 0x80) {
    out = first;
    ++index;
    return true;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this length; anything lower is an overlong form, as when C0 80
  // decodes to 0.
  char32_t minimum = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2, value = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, value = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, value = first & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (index + length > text.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[index + k]);
    if ((next & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  out = value;
  index += length;
  return true;
}

}  // namespace

// Needs `index` inside the text. A malformed sequence costs exactly one byte, so a loop over
// broken input still moves forward.
char32_t decodeUtf8(std::string_view text, std::size_t& index) {
  char32_t c = 0;
  if (decodeStrict(text, index, c)) return c;
  ++index;
  return 0xFFFD;
}

// Does not check `c`: the caller must pass a code point up to U+10FFFF that is no surrogate.
// U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isWhitespaceOrNewline(decodeUtf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    // Continuation bytes are skipped backwards, up to four bytes in all, the longest sequence
    // there is.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    std::size_t probe = start;
    char32_t c = decodeUtf8(text, probe);
    // The sequence must end exactly at `end`. In "a", space, 0x80 the step back lands on the
    // space, which decodes to one byte; without this test the stray 0x80 would be cut off with it.
    if (probe != end || !isWhitespaceOrNewline(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isBlank(std::string_view text) {
  return trimWhitespaceAndNewlines(text).empty();
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t c = 0;
  while (i < bytes.size()) {
    if (!decodeStrict(bytes, i, c)) return false;
  }
  return true;
}

// For "a" E2 82 the lead E2 is found two bytes back and needs three, so the result is 1. Malformed
// bytes are not held back: an impossible lead counts as a sequence of one.
std::size_t completeUtf8Prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  // Look at most three bytes back for the start of a sequence that is cut off.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    std::size_t need = c < 0x80             ? 1
                       : (c & 0xE0) == 0xC0 ? 2
                       : (c & 0xF0) == 0xE0 ? 3
                       : (c & 0xF8) == 0xF0 ? 4
                                            : 1;
    return need > back ? n - back : n;
  }
  // Empty input, or continuation bytes only: three of them either complete a four-byte sequence or
  // are malformed, so waiting for more would not help.
  return n;
}

namespace {

// ICU puts U+FFFD in place of malformed sequences, so broken bytes do not survive the round trip.
icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// If ICU fails, the text comes back unnormalised.
std::string toNfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normalized = nfc->normalize(fromUtf8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return toUtf8(normalized);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  return a == b || toNfc(a) == toNfc(b);
}

std::size_t graphemeCount(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return 0;
  // The iterator refers to this string while it runs, so the string has to be a named variable
  // that outlives the loop.
  icu::UnicodeString s = fromUtf8(text);
  it->setText(s);
  std::size_t count = 0;
  // Starts at boundary 0; each further boundary closes one cluster, so "e" + U+0301 counts as 1.
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string toLower(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  s.toLower(icu::Locale::getRoot());
  return toUtf8(s);
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  // A Latin-1 byte equals its code point; the cast keeps 0xE9 from becoming a negative value.
  for (const char c : bytes) appendUtf8(text, static_cast<unsigned char>(c));
  return text;
}

}  // namespace glossweave::unicode
