/*
 * Builds an ordered list of language names from environment variables, reached through a lookup
 * function so that the same logic runs over the process environment or another one. Names are cut
 * down before they are compared, so entries that differ only in codeset or modifier count as one,
 * at the place of the first.
 */
#include "localization/system_languages.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace glossweave {

namespace {

// "ko_KR.UTF-8@euro" -> "ko_KR"; nothing for "C", "POSIX" and empty names.
std::string languageOfLocaleName(std::string_view name) {
  auto end = name.find_first_of(".@");
  if (end != std::string_view::npos) name = name.substr(0, end);
  // Tested after the cut, so "C.UTF-8" is dropped too.
  if (name == "C" || name == "POSIX") return {};
  return std::string(name);
}

}  // namespace

std::vector<std::string> preferredLanguagesFromEnvironment(
    const std::function<const char*(const char* variable)>& variable) {
  std::vector<std::string> languages;
  auto add = [&](std::string_view name) {
    auto language = languageOfLocaleName(name);
    if (!language.empty() && std::ranges::find(languages, language) == languages.end()) {
      languages.push_back(std::move(language));
    }
  };

  if (const char* list = variable("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = variable(name);
    // An empty value counts as unset, but "C" still ends the search: with LC_ALL=C, LANG is not
    // looked at.
    if (value != nullptr && *value != '\0') {
      add(value);
      break;
    }
  }
  return languages;
}

std::vector<std::string> systemPreferredLanguages() {
  return preferredLanguagesFromEnvironment([](const char* variable) { return std::getenv(variable); });
}

}  // namespace glossweave
