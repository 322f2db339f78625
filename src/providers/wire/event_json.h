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

#include <string_view>

namespace glossweave::event_json {

using simdjson::ondemand::document;
using simdjson::ondemand::field;
using simdjson::ondemand::json_type;
using simdjson::ondemand::object;
using simdjson::ondemand::value;

// Whether `text` is one JSON number, exactly as the grammar spells it (no white space).
bool isNumberText(std::string_view text);

// Reads `v` (at nesting `depth` below the event object) to its end and checks it whole; false for
// anything malformed or nested too deeply for the fast reader.
bool skipChecked(value v, int depth = 2);

// The number `v` as written (checked against the grammar, read to its end); an empty view when it is
// not a well-formed number.
std::string_view numberText(value v);

// Parses `text` with this thread's reusable parser. The document (and every string read from it) stays
// valid until the next call on the same thread; use it at once, never across a suspension. Large
// buffers are given back once a big event has been read.
simdjson::simdjson_result<document> parse(std::string_view text);

// Whether the document has nothing after its value (call after reading the value).
inline bool atEnd(document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace glossweave::event_json
