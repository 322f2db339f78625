#include "app/interface_language.h"

#include "localization/l10n.h"

namespace glossweave {

SystemInterfaceLanguage::SystemInterfaceLanguage(UserDefaults* preferences,
                                                 PreferredLanguages preferredLanguages)
    : preferredLanguages_(std::move(preferredLanguages)) {
  if (preferences) {
    if (auto stored = preferences->string(kSelectionKey)) {
      for (const auto& language : L10n::supportedLanguages())
        if (language.id == *stored) selection_ = *stored;
    }
  }
  const auto preferred = preferredLanguages_();
  L10n::configure(selection_ ? std::optional<std::string_view>(*selection_) : std::nullopt, preferred);
}

void SystemInterfaceLanguage::refreshSystemLanguage() {
  if (selection_) return;
  const std::string code = L10n::resolvedLanguageCode();
  const icu::Locale locale = L10n::locale();
  const auto preferred = preferredLanguages_();
  L10n::configure(std::nullopt, preferred);
  if (L10n::resolvedLanguageCode() == code && L10n::locale() == locale) return;
  ++revision_;
  if (onChange) onChange();
}

}  // namespace glossweave
