#include "providers/wire/event_json.h"

#include <cstring>
#include <memory>
#include <string>

namespace glossweave::event_json {
namespace {

// Past this size the parser and the padded copy are dropped after use, so one large event does not
// keep its buffers for the life of the thread.
constexpr std::size_t kRetainedBytes = 256 * 1024;
// Containers nested deeper than this inside an event are left to the general reader.
constexpr int kMaximumDepth = 64;
// Numbers of at most this many characters and without an exponent (below 10^18 in size) are finite
// doubles, so no reader refuses them for their range.
constexpr std::size_t kPlainNumberBytes = 18;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

struct ThreadReader {
  simdjson::ondemand::parser parser;
  std::string padded;  // the event's bytes, followed by simdjson's padding
};

std::unique_ptr<ThreadReader>& threadReader() {
  thread_local std::unique_ptr<ThreadReader> reader;
  return reader;
}

// The value's token as written, without the white space up to the next token.
std::string_view trimmedToken(value& v) {
  std::string_view raw = v.raw_json_token();
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
    raw.remove_suffix(1);
  return raw;
}

}  // namespace

namespace {

// How a number is written: not as the grammar spells a number, without an exponent, or with one.
enum class NumberShape { invalid, plain, exponent };

NumberShape numberShape(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n) return NumberShape::invalid;
  if (text[i] == '0') {
    ++i;
  } else if (text[i] >= '1' && text[i] <= '9') {
    while (i < n && isDigit(text[i])) ++i;
  } else {
    return NumberShape::invalid;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !isDigit(text[i])) return NumberShape::invalid;
    while (i < n && isDigit(text[i])) ++i;
  }
  if (i == n) return NumberShape::plain;
  if (text[i] == 'e' || text[i] == 'E') {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !isDigit(text[i])) return NumberShape::invalid;
    while (i < n && isDigit(text[i])) ++i;
  }
  return i == n ? NumberShape::exponent : NumberShape::invalid;
}

}  // namespace

bool isNumberText(std::string_view text) {
  return numberShape(text) != NumberShape::invalid;
}

std::string_view numberText(value v) {
  std::string_view raw = trimmedToken(v);
  if (!isNumberText(raw)) return {};
  // Reading the number moves past it; a number simdjson cannot hold (a huge integer, an exponent out of
  // range) is left to the general reader, which keeps its text.
  simdjson::ondemand::number number;
  if (v.get_number().get(number) != simdjson::SUCCESS) return {};
  return raw;
}

bool skipChecked(value v, bool plain, int depth) {
  json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case json_type::object: {
      // Deeper nesting is the general reader's (simdjson's depth bound is 1024).
      if (depth >= kMaximumDepth) return false;
      object members;
      if (v.get_object().get(members) != simdjson::SUCCESS) return false;
      for (auto member : members) {
        field f;
        std::string_view key;
        if (std::move(member).get(f) != simdjson::SUCCESS || (!plain && !readKey(f, key))) return false;
        if (!skipChecked(f.value(), plain, depth + 1)) return false;
      }
      return true;
    }
    case json_type::array: {
      if (depth >= kMaximumDepth) return false;
      simdjson::ondemand::array elements;
      if (v.get_array().get(elements) != simdjson::SUCCESS) return false;
      for (auto element : elements) {
        value item;
        if (std::move(element).get(item) != simdjson::SUCCESS || !skipChecked(item, plain, depth + 1))
          return false;
      }
      return true;
    }
    case json_type::string: {
      // Read, not left to the iteration: a string left unread is skipped as a key when a ':' follows.
      simdjson::ondemand::raw_json_string skipped;
      if (plain) return v.get_raw_json_string().get(skipped) == simdjson::SUCCESS;
      // Without a backslash there is nothing to unescape or check: the parse itself refused invalid
      // UTF-8, control characters and unclosed strings anywhere in the text.
      std::string_view raw = v.raw_json_token();
      if (raw.find('\\') == std::string_view::npos) {
        return v.get_raw_json_string().get(skipped) == simdjson::SUCCESS;
      }
      std::string_view text;
      return v.get_string().get(text) == simdjson::SUCCESS;
    }
    case json_type::number: {
      std::string_view raw = trimmedToken(v);
      const NumberShape shape = numberShape(raw);
      if (shape == NumberShape::invalid) return false;
      // A short number without an exponent is a finite double to every reader, so it needs no
      // conversion; it is left unread, and the iteration steps over it as one token (then finds the
      // ',' or closing bracket it expects after a value, or fails). Any other number is converted as
      // numberText() does.
      if (raw.size() <= kPlainNumberBytes && shape == NumberShape::plain) return true;
      simdjson::ondemand::number number;
      return v.get_number().get(number) == simdjson::SUCCESS;
    }
    case json_type::boolean: {
      bool flag = false;
      return v.get_bool().get(flag) == simdjson::SUCCESS;
    }
    case json_type::null: {
      bool null = false;
      return v.is_null().get(null) == simdjson::SUCCESS && null;
    }
  }
  return false;
}

simdjson::simdjson_result<document> parse(std::string_view text, std::size_t readable) {
  std::unique_ptr<ThreadReader>& reader = threadReader();
  if (reader && (reader->padded.capacity() > kRetainedBytes || reader->parser.capacity() > kRetainedBytes))
    reader.reset();
  if (!reader) reader = std::make_unique<ThreadReader>();
  if (readable >= text.size() + simdjson::SIMDJSON_PADDING)
    return reader->parser.iterate(simdjson::padded_string_view(text.data(), text.size(), readable));
  std::string& padded = reader->padded;
  // resize() would zero the new bytes on every call; the padding only has to be readable.
  if (padded.capacity() < text.size() + simdjson::SIMDJSON_PADDING)
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text);
  return reader->parser.iterate(
      simdjson::padded_string_view(padded.data(), padded.size(), padded.capacity()));
}

}  // namespace glossweave::event_json
