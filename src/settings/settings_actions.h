#pragma once

// The pages act on the application through the session's SettingsActions bundle (open a page in the
// browser, open the desktop's accessibility settings, close the window). Links pass the filter below
// on their way to the bundle's openURL: pages never call it directly.

#include <string>
#include <string_view>

#include "auth/browser_opener.h"
#include "session/app_actions.h"

namespace glossweave {

// Where a link comes from decides which schemes it may use: `web` for pages of a service (a back-end's
// usage page, a key page), `contact` for the introduction's contact answer.
using SettingsLinkKind = LinkKind;

// Whether a link that reached the settings from outside may be handed to the opener: the opener's own
// rule (isOpenableLink), so that a link the window lets through is never refused by the opener.
bool isOpenableSettingsLink(std::string_view url, SettingsLinkKind kind);

// Hands `url` to `actions.openURL` only when isOpenableSettingsLink allows it; answers whether it did.
// A refusal is reported on standard error (without the address, which may carry a token).
bool openSettingsLink(const SettingsActions& actions, const std::string& url, SettingsLinkKind kind);

}  // namespace glossweave
