#pragma once

#include <unicode/locid.h>

#include <string>

namespace glossweave {

// The resolved interface language: the code that chooses the language folder ("en", "zh-Hans",
// "pt-BR") and the locale that formats arguments and tells the writing direction. The locale can be
// more specific than the code (a preference for en_GB gives the code "en" and an en-GB locale).
struct LanguageSnapshot {
  std::string code;
  icu::Locale locale;

  friend bool operator==(const LanguageSnapshot& a, const LanguageSnapshot& b) {
    return a.code == b.code && a.locale == b.locale;
  }
};

}  // namespace glossweave
