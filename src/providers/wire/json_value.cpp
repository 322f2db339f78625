#include "providers/wire/json_value.h"

#include <utility>

namespace glossweave {

JsonValue::JsonValue(std::shared_ptr<const json::Document> document) {
  if (document) {
    value_ = &document->root();
    document_ = std::move(document);
  }
}

bool JsonValue::contains(std::string_view key) const {
  return isObject() && value_->find(key) != value_->end();
}

JsonValue JsonValue::operator[](std::string_view key) const {
  if (!isObject()) return {};
  auto found = value_->find(key);
  if (found == value_->end()) return {};
  return JsonValue(document_, &*found);
}

JsonValue JsonValue::at(std::size_t index) const {
  if (!isArray() || index >= value_->size()) return {};
  return JsonValue(document_, &(*value_)[index]);
}

std::size_t JsonValue::size() const {
  if (isArray() || isObject()) return value_->size();
  return 0;
}

std::optional<std::string> JsonValue::numberText() const {
  if (!isNumber()) return std::nullopt;
  return document_->numberText(*value_);
}

}  // namespace glossweave
