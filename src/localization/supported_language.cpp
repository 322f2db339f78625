#include "localization/supported_language.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace glossweave {

void to_json(nlohmann::json& json, const SupportedLanguage& language) {
  json = nlohmann::json{{"id", language.id}, {"nativeName", language.nativeName}};
}

void from_json(const nlohmann::json& json, SupportedLanguage& language) {
  // at() throws for a missing key and get_to() for a value that is not a string.
  json.at("id").get_to(language.id);
  json.at("nativeName").get_to(language.nativeName);
}

}  // namespace glossweave

std::size_t std::hash<glossweave::SupportedLanguage>::operator()(
    const glossweave::SupportedLanguage& language) const noexcept {
  std::size_t seed = std::hash<std::string>{}(language.id);
  return seed ^
         (std::hash<std::string>{}(language.nativeName) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
