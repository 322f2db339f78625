/*
 * Forwards the static calls to one process-wide LocalizationStorage, except the language list,
 * which comes straight from the shared LanguageResolver. The first call that needs the storage
 * builds it, reading the system's preferred languages at that moment. Each getter takes its own
 * snapshot, so a configure running between two of them can make a locale and a code that belong to
 * different languages.
 */
#include "localization/l10n.h"

#include "localization/language_resolver.h"
#include "localization/localization_resources.h"
#include "localization/localization_storage.h"
#include "localization/system_languages.h"

namespace glossweave {

namespace {

// Built on first use, once even under concurrent first use, and never destroyed: other threads may
// still look texts up while the process exits.
LocalizationStorage& storage() {
  static LocalizationStorage* const instance = [] {
    auto preferred = systemPreferredLanguages();
    // The shared resolver is copied into the storage, which then resolves with its own equal
    // language list.
    return new LocalizationStorage(
        LanguageResolver::shared(),
        LocalizationStorage::openDirectories(LocalizationResources::defaultBundle()), preferred);
  }();
  return *instance;
}

}  // namespace

std::string L10n::string(std::string_view key, std::string_view table) {
  return storage().string(key, table, {});
}

std::string L10n::stringWithArguments(std::string_view key, std::string_view table,
                                      std::span<const FormatArgument> arguments) {
  return storage().string(key, table, arguments);
}

void L10n::configure(std::optional<std::string_view> language,
                     std::span<const std::string> preferredLanguages) {
  storage().configure(language, preferredLanguages);
}

const std::vector<SupportedLanguage>& L10n::supportedLanguages() {
  return LanguageResolver::shared().supported();
}

icu::Locale L10n::locale() {
  return storage().snapshot().locale;
}

std::string L10n::resolvedLanguageCode() {
  return storage().snapshot().code;
}

bool L10n::isRightToLeft() {
  return storage().snapshot().locale.isRightToLeft();
}

}  // namespace glossweave
