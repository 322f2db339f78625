#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace glossweave {

// A read-only view of one value inside a parsed response, or of a value that is not there. Keeps the
// document alive so that numbers can be read back with the exact digits the service wrote. Looking up
// a key of something that is not an object, or an index past the end, gives an absent value, so readers
// can walk a response without checking every step.
class JsonValue {
 public:
  // An absent value.
  JsonValue() = default;
  // The root of `document`.
  explicit JsonValue(std::shared_ptr<const json::Document> document);

  bool isAbsent() const { return value_ == nullptr; }
  bool isNull() const { return value_ && value_->is_null(); }
  // Absent or JSON null.
  bool isAbsentOrNull() const { return !value_ || value_->is_null(); }
  bool isObject() const { return value_ && value_->is_object(); }
  bool isArray() const { return value_ && value_->is_array(); }
  bool isString() const { return value_ && value_->is_string(); }
  bool isBoolean() const { return value_ && value_->is_boolean(); }
  // A number that is not a boolean.
  bool isNumber() const { return value_ && value_->is_number(); }

  // Whether an object has the key (whatever its value, null included).
  bool contains(std::string_view key) const;
  // The member `key` of an object; absent for anything else.
  JsonValue operator[](std::string_view key) const;
  // The element `index` of an array; absent for anything else.
  JsonValue at(std::size_t index) const;
  // Number of elements of an array or members of an object; 0 otherwise.
  std::size_t size() const;

  // The string, or null when this is not a string.
  const std::string* string() const { return isString() ? value_->get_ptr<const std::string*>() : nullptr; }
  // The number as written in the response ("0.000003", "42", "1e3"); nothing for a non-number.
  std::optional<std::string> numberText() const;

  // The underlying value (null when absent).
  const json::Json* raw() const { return value_; }

 private:
  JsonValue(std::shared_ptr<const json::Document> document, const json::Json* value)
      : document_(std::move(document)), value_(value) {}

  std::shared_ptr<const json::Document> document_;
  const json::Json* value_ = nullptr;
};

}  // namespace glossweave
