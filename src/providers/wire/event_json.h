#pragma once

// Fast reading of the small JSON object each streamed event carries, with simdjson's on-demand API.
// Only the readers of streamed events include this (the simdjson header is large).
//
// The fast readers settle the common, well-formed events and hand everything else to the general
// reader (base/json.h), which then decides exactly as it always did. So they must never accept what
// the general reader refuses, nor read a value differently: every value of an event is read to its end
// and checked (keys and strings unescaped, numbers against the JSON grammar, literals spelled out), and
// anything simdjson refuses or that the fast readers do not expect (a repeated key they read, a number
// they would have to convert, nesting past simdjson's depth) goes to the general reader.

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace glossweave::event_json {

using simdjson::ondemand::document;
using simdjson::ondemand::field;
using simdjson::ondemand::json_type;
using simdjson::ondemand::object;
using simdjson::ondemand::value;

// Where the first '"' or '\\' lies in `text`, which has one of them in its first bytes and may be read
// 8 bytes at a time past it (the parse's padding). Eight bytes are tested at once: a byte equal to
// the wanted one becomes zero, and the lowest zero byte of a word is found exactly.
inline std::size_t quoteOrBackslash(const char* text) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    for (std::size_t i = 0;; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text + i, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      const std::uint64_t found = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
      if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found) / 8);
    }
  } else {
    std::size_t i = 0;
    while (text[i] != '"' && text[i] != '\\') ++i;
    return i;
  }
}

// The key of `f`, unescaped; false when one of its escapes is malformed. A key without a backslash
// is its own bytes (the parse has already checked them, and nothing can be wrong in them), so only a
// key written with escapes is copied and unescaped.
inline bool readKey(field& f, std::string_view& key) {
  const char* raw = f.key().raw();
  // The parse found the key's closing quote, so the search ends inside the text.
  const std::size_t length = quoteOrBackslash(raw);
  if (raw[length] == '"') {
    key = std::string_view(raw, length);
    return true;
  }
  return f.unescaped_key().get(key) == simdjson::SUCCESS;
}

// Whether `key` is `name` (a literal); compared by length first, then as a fixed-size block.
template <std::size_t N>
inline bool isKey(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Whether the event's text has no backslash. Then none of its keys and strings has an escape: each is
// its own bytes, which the parse has already checked (UTF-8, no control character, a closing quote), so
// they need no copy, no unescaping and no further check. Services write their events so.
inline bool hasNoEscapes(std::string_view text) {
  return std::memchr(text.data(), '\\', text.size()) == nullptr;
}

// The key of one member as the fast readers match it. In an event without escapes (`plain`) it is
// matched in place, its bytes followed by the closing quote, without first finding its end; otherwise
// it is unescaped when it has a backslash (readKey).
class MemberKey {
 public:
  // False when the key has a malformed escape.
  bool read(field& f, bool plain) {
    if (plain) {
      raw_ = f.key().raw();
      return true;
    }
    raw_ = nullptr;
    return readKey(f, text_);
  }

  // The first byte of the key ('"' for an empty plain key, NUL for an empty unescaped one).
  char first() const { return raw_ != nullptr ? raw_[0] : (text_.empty() ? '\0' : text_[0]); }

  template <std::size_t N>
  bool is(const char (&name)[N]) const {
    // The padded text may be read past a short key; a name has no quote, so a match ends at one.
    if (raw_ != nullptr) return std::memcmp(raw_, name, N - 1) == 0 && raw_[N - 1] == '"';
    return isKey(text_, name);
  }

 private:
  const char* raw_ = nullptr;
  std::string_view text_;
};

// The string `v` (its type already read as a string) of an event without escapes: the bytes between
// its quotes. It is read (a string left unread would be skipped as a key if a ':' followed it).
inline bool readPlainString(value& v, std::string_view& text) {
  std::string_view token = v.raw_json_token();  // the string and the white space after it
  simdjson::ondemand::raw_json_string read;
  if (v.get_raw_json_string().get(read) != simdjson::SUCCESS) return false;
  text = token.substr(1, token.rfind('"') - 1);
  return true;
}

// Whether `text` is one JSON number, exactly as the grammar spells it (no white space).
bool isNumberText(std::string_view text);

// Reads `v` (at nesting `depth` below the event object) to its end and checks it whole; false for
// anything malformed or nested too deeply for the fast reader. In an event without escapes
// (`plain`, see hasNoEscapes) keys and strings need no check.
bool skipChecked(value v, bool plain, int depth = 2);

// skipChecked(), with the values most events skip (a string of an event without escapes, null) read
// here, without a call.
inline bool skipValue(value& v, bool plain) {
  json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type == json_type::string && plain) {
    simdjson::ondemand::raw_json_string skipped;
    return v.get_raw_json_string().get(skipped) == simdjson::SUCCESS;
  }
  if (type == json_type::null) {
    bool null = false;
    return v.is_null().get(null) == simdjson::SUCCESS && null;
  }
  return skipChecked(v, plain);
}

// Whether `v` is the number 0 written as such (no sign, fraction or exponent). It is left unread;
// the iteration steps over it as one token.
inline bool isPlainZero(value& v) {
  std::string_view token = v.raw_json_token();  // the number and the white space after it
  if (token.empty() || token[0] != '0') return false;
  for (std::size_t i = 1; i < token.size(); ++i) {
    if (token[i] != ' ' && token[i] != '\t' && token[i] != '\n' && token[i] != '\r') return false;
  }
  return true;
}

// The number `v` as written (checked against the grammar, read to its end); an empty view when it is
// not a well-formed number.
std::string_view numberText(value v);

// Parses `text` with this thread's reusable parser. The document (and every string read from it) stays
// valid until the next call on the same thread; use it at once, never across a suspension. Large
// buffers are given back once a big event has been read. `readable` is how many bytes from
// text.data() may be read (the capacity of its buffer): with simdjson's padding past the text they are
// read in place, otherwise the text is copied first.
simdjson::simdjson_result<document> parse(std::string_view text, std::size_t readable = 0);

// Whether the document has nothing after its value (call after reading the value).
inline bool atEnd(document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace glossweave::event_json
