#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/raw_value.h"

namespace glossweave {

// The pages of the settings window, in sidebar order.
enum class SettingsPage { introduction, translation, permissions, help, language, updates };

template <>
struct EnumRawValues<SettingsPage> {
  static constexpr std::array<std::pair<SettingsPage, std::string_view>, 6> table{{
      {SettingsPage::introduction, "introduction"},
      {SettingsPage::translation, "translation"},
      {SettingsPage::permissions, "permissions"},
      {SettingsPage::help, "help"},
      {SettingsPage::language, "language"},
      {SettingsPage::updates, "updates"},
  }};
};

// rawValue() gives the stored form; fromRawValue() accepts exactly the six raw values (letter case
// included) and nothing else. allCases() is the sidebar order.

// The key of the page's title in the table "Localizable", and the title itself.
std::string_view settingsPageTitleKey(SettingsPage page);
std::string settingsPageTitle(SettingsPage page);
// The name of the symbol the sidebar shows beside the title (drawn by the window).
std::string_view settingsPageSymbol(SettingsPage page);

}  // namespace glossweave
