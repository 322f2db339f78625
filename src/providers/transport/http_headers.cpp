#include "providers/transport/http_headers.h"

#include <algorithm>

#include "base/ascii.h"

namespace glossweave {

bool headerNameEquals(std::string_view a, std::string_view b) {
  return ascii::equalsIgnoringCase(a, b);
}

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
  for (const auto& field : fields) add(field.first, field.second);
}

void HTTPHeaders::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return headerNameEquals(field.first, name); });
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
  std::optional<std::string> result;
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (!headerNameEquals(fieldName, name)) continue;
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
