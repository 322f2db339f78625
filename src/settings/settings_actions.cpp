#include "settings/settings_actions.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/url.h"

namespace glossweave {
namespace {

bool hasSpaceOrControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// mailto:local@domain, one address, without query (no prefilled headers or body).
bool isPlainMailto(std::string_view url) {
  constexpr std::string_view kScheme = "mailto:";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (ascii::toLower(url[i]) != kScheme[i]) return false;
  }
  const std::string_view address = url.substr(kScheme.size());
  const std::size_t at = address.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
         address.find_first_of("@?#,;/\\", at + 1) == std::string_view::npos &&
         address.substr(0, at).find_first_of("?#,;/\\") == std::string_view::npos;
}

}  // namespace

bool isOpenableSettingsLink(std::string_view url, SettingsLinkKind kind) {
  if (url.empty() || hasSpaceOrControl(url)) return false;
  if (kind == SettingsLinkKind::contact && isPlainMailto(url)) return true;
  const std::optional<URLParts> parts = parseURL(url);
  return parts && parts->scheme == "https" && !parts->host.empty() && !parts->user && !parts->password;
}

bool openSettingsLink(const SettingsActions& actions, const std::string& url, SettingsLinkKind kind) {
  if (!actions.openURL || !isOpenableSettingsLink(url, kind)) return false;
  actions.openURL(url);
  return true;
}

}  // namespace glossweave
