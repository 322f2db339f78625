#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/decimal.h"

namespace glossweave::json {

// The JSON value type used throughout; objects keep their keys sorted.
using Json = nlohmann::json;

// Parses one whole JSON text as Json::parse(text, nullptr, false) does, except that a text holding a
// NUL byte is malformed: nlohmann's parser takes a NUL byte for the end of the text and ignores what
// follows it. An object or array inside more than `maximumDepth` others makes the text malformed too. Returns
// a discarded value (is_discarded()) for a malformed text. Every reader of JSON text parses through this or
// Document.
Json parseText(std::string_view text, std::optional<int> maximumDepth = std::nullopt);

// Malformed JSON text.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parsed JSON text that remembers how each fractional or large number was written, so that a
// price such as 0.000003 reads back as that exact decimal rather than through a double.
// The tree is immutable once parsed; the document can be moved but not copied.
class Document {
 public:
  static Document parse(std::string_view text);  // throws ParseError
  static std::optional<Document> tryParse(std::string_view text);

  const Json& root() const { return *root_; }

  // The number's text as written (for integers, their exact digits); nothing for a non-number or
  // a value that does not belong to this document.
  std::optional<std::string> numberText(const Json& value) const;
  // The number as an exact decimal; nothing for a non-number or a number too large to hold.
  std::optional<Decimal> decimal(const Json& value) const;

 private:
  Document() = default;
  std::unique_ptr<Json> root_;
  std::unordered_map<const Json*, std::string> lexemes_;
};

// A JSON value that writes as the decimal's exact digits (see `write`).
Json decimalValue(const Decimal& value);
// The decimal of a value made by `decimalValue`, or of a plain JSON number (integers exactly,
// floating point through its shortest text form).
std::optional<Decimal> decimalOf(const Json& value);

// Compact JSON with object keys in sorted order, "/" written as "\/", control characters escaped and
// everything else (non-ASCII included) written as is. Numbers made by `decimalValue` keep their digits.
std::string write(const Json& value);

}  // namespace glossweave::json
