/*
 * Checks a link against the opener's rule for its kind before passing it to the bundle's callback;
 * a refused link gives a message and false, an absent callback just false.
 */
#include "settings/settings_actions.h"

#include <cstdio>

namespace glossweave {

bool isOpenableSettingsLink(std::string_view url, SettingsLinkKind kind) {
  return isOpenableLink(url, kind);
}

bool openSettingsLink(const SettingsActions& actions, const std::string& url, SettingsLinkKind kind) {
  if (!isOpenableSettingsLink(url, kind)) {
    std::fprintf(stderr, "glossweave: a link was not opened: only %s addresses are opened from here.\n",
                 kind == SettingsLinkKind::contact ? "https and plain mail" : "https");
    return false;
  }
  if (!actions.openURL) return false;
  actions.openURL(url);
  return true;
}

}  // namespace glossweave
