#include "providers/transport/http_headers.h"

#include <algorithm>

namespace glossweave {

namespace {
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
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
