#pragma once

// What the settings pages ask of the application: open a page in the browser, open the desktop's
// accessibility settings, close the window. A local stand-in with the shape of the translation
// session's SettingsActions bundle (open a URL, open the permission settings, close); the application
// fills it, and it can be replaced by the session's bundle without touching the pages.

#include <functional>
#include <string>
#include <string_view>

namespace glossweave {

struct LocalSettingsActions {
  std::function<void(const std::string& url)> openURL;
  std::function<void()> openPermissionSettings;
  std::function<void()> close;
};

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
bool openSettingsLink(const LocalSettingsActions& actions, const std::string& url, SettingsLinkKind kind);

}  // namespace glossweave
