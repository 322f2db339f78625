#pragma once

// The pages act on the application through the session's SettingsActions bundle (open a page in the
// browser, open the desktop's accessibility settings, close the window). Links pass the filter below
// on their way to the bundle's openURL: pages never call it directly.

#include <string>
#include <string_view>

#include "session/app_actions.h"

namespace glossweave {

// Where a link comes from decides which schemes it may use.
enum class SettingsLinkKind {
  // Pages of a service: a back-end's usage page, a key page. https only.
  web,
  // The introduction's contact answer: https, or mailto.
  contact,
};

// Whether a link that reached the settings from outside may be handed to the opener: an absolute https
// address with a host and no user name or password, or (for `contact`) a mailto address; never one
// holding spaces or control characters.
bool isOpenableSettingsLink(std::string_view url, SettingsLinkKind kind);

// Hands `url` to `actions.openURL` only when isOpenableSettingsLink allows it; answers whether it did.
bool openSettingsLink(const SettingsActions& actions, const std::string& url, SettingsLinkKind kind);

}  // namespace glossweave
