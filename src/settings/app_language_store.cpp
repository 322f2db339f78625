/*
 * Keeps the chosen interface language, its stored preference and L10n in step. `select` and
 * `refreshSystemLanguage` configure L10n first and raise the revision afterwards, so whoever
 * reacts to the revision already gets texts in the new language. While a language is chosen,
 * changes of the system's languages have no effect.
 */
#include "settings/app_language_store.h"

#include <algorithm>

#include "localization/l10n.h"
#include "localization/system_languages.h"

namespace glossweave {

bool isSupportedInterfaceLanguage(const std::string& code) {
  return std::ranges::any_of(L10n::supportedLanguages(),
                             [&](const SupportedLanguage& language) { return language.id == code; });
}

AppLanguageStore::AppLanguageStore(UserDefaults* preferences, PreferredLanguages preferredLanguages)
    : preferences_(preferences), preferredLanguages_(std::move(preferredLanguages)) {
  if (preferences_) {
    // A stored code that the manifest no longer lists is ignored and left where it is.
    if (std::optional<std::string> stored = preferences_->string(kPreferenceKey);
        stored && isSupportedInterfaceLanguage(*stored)) {
      selection_ = std::move(stored);
    }
  }
  // Also runs when nothing was stored, so L10n is set up from the preferred languages before the
  // first lookup through this store.
  L10n::configure(selection_, currentPreferredLanguages());
}

std::vector<std::string> AppLanguageStore::currentPreferredLanguages() const {
  return preferredLanguages_ ? preferredLanguages_() : systemPreferredLanguages();
}

void AppLanguageStore::select(std::optional<std::string> code) {
  if (code && !isSupportedInterfaceLanguage(*code)) return;
  if (code == selection_) return;
  Update update = beginUpdate();
  setProperty(selection_, code);
  if (preferences_) {
    if (code) {
      preferences_->setValue(kPreferenceKey, *code);
    } else {
      preferences_->removeValue(kPreferenceKey);
    }
  }
  L10n::configure(selection_, currentPreferredLanguages());
  raiseRevision();
}

void AppLanguageStore::refreshSystemLanguage() {
  if (selection_) return;
  // Both values are read before `configure` replaces them. The locale is compared too, because it
  // may change while the language code stays, as from en_US to en_GB.
  const std::string previousCode = L10n::resolvedLanguageCode();
  const icu::Locale previousLocale = L10n::locale();
  L10n::configure(std::nullopt, currentPreferredLanguages());
  if (L10n::resolvedLanguageCode() != previousCode || L10n::locale() != previousLocale) {
    Update update = beginUpdate();
    raiseRevision();
  }
}

void AppLanguageStore::raiseRevision() {
  setProperty(revision_, revision_ + 1);
  // Both callers still hold their Update here, so the callback runs before that scope ends.
  if (onChange_) onChange_();
}

}  // namespace glossweave
