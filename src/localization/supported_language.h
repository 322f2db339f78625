#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace glossweave {

// One interface language of the manifest: its code (the entry's identity in lists and pickers) and
// its name written in the language itself.
struct SupportedLanguage {
  std::string id;
  std::string nativeName;

  friend bool operator==(const SupportedLanguage&, const SupportedLanguage&) = default;
};

// JSON form: {"id": ..., "nativeName": ...}; both keys are required strings, other keys are ignored.
// Reading throws nlohmann::json::exception for a missing key or a wrong type.
void to_json(nlohmann::json& json, const SupportedLanguage& language);
void from_json(const nlohmann::json& json, SupportedLanguage& language);

}  // namespace glossweave

template <>
struct std::hash<glossweave::SupportedLanguage> {
  std::size_t operator()(const glossweave::SupportedLanguage& language) const noexcept;
};
