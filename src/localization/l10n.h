#pragma once

#include "localization/localized_format.h"
#include "localization/supported_language.h"

#include <unicode/locid.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

// Every user-visible text, by key and table ("Localizable", "Errors", "Updates"), in the resolved
// interface language. All operations may be called from any thread and never fail. The interface
// follows the system's preferred languages (see systemPreferredLanguages) until configure is called.
class L10n {
 public:
  L10n() = delete;

  // The key's text in the interface language, else in English, else the key itself. Without
  // arguments the text is returned exactly as stored: percent signs and placeholders stay as written.
  static std::string string(std::string_view key, std::string_view table = "Localizable");

  // The text used as a printf-style format ("%@", "%d", "%.1f", "%1$@"...) filled with the arguments
  // (strings, integers, floating-point numbers) in the interface language's locale. A placeholder that
  // the arguments cannot fill stays as written. A key without text is itself used as the format.
  template <FormatArgumentSource... Arguments>
  requires(sizeof...(Arguments) > 0) static std::string
      string(std::string_view key, std::string_view table, Arguments&&... arguments) {
    const FormatArgument converted[] = {toFormatArgument(std::forward<Arguments>(arguments))...};
    return stringWithArguments(key, table, converted);
  }
  static std::string stringWithArguments(std::string_view key, std::string_view table,
                                         std::span<const FormatArgument> arguments);

  // Resolves the interface language again: `language` is a code of the manifest, or nothing, blank or
  // "system" (any letter case) to follow `preferredLanguages`. Drops the cached tables of every
  // language but the new one and English.
  static void configure(std::optional<std::string_view> language,
                        std::span<const std::string> preferredLanguages);

  // The manifest's languages, in manifest order; read once.
  static const std::vector<SupportedLanguage>& supportedLanguages();

  // The interface language's locale, for formatting numbers, amounts and dates.
  static icu::Locale locale();
  // The interface language's code: a manifest id, "zh-Hans", "zh-Hant", "pt-BR", "pt-PT", or "en".
  static std::string resolvedLanguageCode();
  // Whether the interface language is written right to left.
  static bool isRightToLeft();
};

}  // namespace glossweave
