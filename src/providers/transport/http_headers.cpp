/*
 * Stores header fields in a vector in insertion order and finds them by a linear walk, comparing
 * names through headerNameEquals(). set() is remove() followed by an append, while both
 * assignments and the destructor run wipeValues() before the old strings are let go.
 */
#include "providers/transport/http_headers.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/secret_memory.h"

namespace glossweave {

bool headerNameEquals(std::string_view a, std::string_view b) {
  return ascii::equalsIgnoringCase(a, b);
}

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
  for (const auto& field : fields) add(field.first, field.second);
}

HTTPHeaders& HTTPHeaders::operator=(const HTTPHeaders& other) {
  // Without this check, assigning an object to itself would wipe the very values about to be
  // copied.
  if (this != &other) {
    wipeValues();
    fields_ = other.fields_;
  }
  return *this;
}

HTTPHeaders& HTTPHeaders::operator=(HTTPHeaders&& other) noexcept {
  if (this != &other) {
    wipeValues();
    fields_ = std::move(other.fields_);
  }
  return *this;
}

HTTPHeaders::~HTTPHeaders() {
  wipeValues();
}

void HTTPHeaders::wipeValues() noexcept {
  for (Field& field : fields_) wipeSecret(field.second);
}

void HTTPHeaders::set(std::string name, std::string value) {
  // The replacement goes to the end: setting "accept" on Accept, Host leaves Host, accept. Both
  // parameters are own copies, so removing a field they were taken from cannot disturb them.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](Field& field) {
    if (!headerNameEquals(field.first, name)) return false;
    wipeSecret(field.second);
    return true;
  });
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
  std::optional<std::string> result;
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (!headerNameEquals(fieldName, name)) continue;
    // Tests whether a match was seen, not whether its text is empty: an empty value followed by
    // "b" gives ", b".
    if (result) {
      result->append(", ");
      result->append(fieldValue);
    } else {
      result = fieldValue;
    }
  }
  return result;
}

bool HTTPHeaders::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& field) { return headerNameEquals(field.first, name); });
}

}  // namespace glossweave
