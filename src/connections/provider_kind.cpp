/*
 * Maps a provider kind to its web page for API keys and to its privacy notice, looked up by
 * localization key on each call.
 */
#include "connections/provider_kind.h"

#include "localization/l10n.h"

namespace glossweave {

std::optional<std::string> keyURL(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::chatGPT:
      // ChatGPT signs in through the browser instead of a typed key, so callers must handle an
      // absent URL.
      return std::nullopt;
    case ProviderKind::openRouter:
      return std::string(kOpenRouterWebOrigin) + "/settings/keys";
    case ProviderKind::ollamaCloud:
      return std::string(kOllamaWebOrigin) + "/settings/keys";
  }
  // Reached only for a value outside the listed kinds.
  return std::nullopt;
}

std::string_view dataNoticeKey(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::chatGPT:
      return "provider.chatgpt_privacy";
    case ProviderKind::openRouter:
      return "provider.openrouter_privacy";
    case ProviderKind::ollamaCloud:
      return "provider.ollama_privacy";
  }
  return {};
}

std::string dataNotice(ProviderKind kind) {
  return L10n::string(dataNoticeKey(kind), "Localizable");
}

}  // namespace glossweave
