/*
 * Gives each settings page its title key, its translated title and the name of its sidebar symbol.
 * Both switches name all pages and have no default, so the compiler can warn when a page is added
 * without them; the empty result behind them is for a value outside the enumeration. The title is
 * looked up anew on each call, not kept here.
 */
#include "settings/settings_page.h"

#include "localization/l10n.h"

namespace glossweave {

std::string_view settingsPageTitleKey(SettingsPage page) {
  switch (page) {
    case SettingsPage::introduction:
      return "settings.introduction";
    case SettingsPage::translation:
      return "settings.translation";
    case SettingsPage::permissions:
      return "settings.permissions";
    case SettingsPage::help:
      return "settings.help";
    case SettingsPage::language:
      return "settings.language";
    case SettingsPage::updates:
      return "settings.updates";
  }
  return {};
}

std::string settingsPageTitle(SettingsPage page) {
  return L10n::string(settingsPageTitleKey(page));
}

std::string_view settingsPageSymbol(SettingsPage page) {
  switch (page) {
    case SettingsPage::introduction:
      return "info.circle";
    case SettingsPage::translation:
      return "slider.horizontal.3";
    case SettingsPage::permissions:
      return "hand.raised";
    case SettingsPage::help:
      return "questionmark.circle";
    case SettingsPage::language:
      return "globe";
    case SettingsPage::updates:
      return "arrow.down.circle";
  }
  return {};
}

}  // namespace glossweave
