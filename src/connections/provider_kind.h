#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/raw_value.h"

namespace glossweave {

// The model services that can be connected. Its raw value equals the ProviderID of the service's
// back-end; a descriptor is matched to a kind by comparing the two strings, never by position.
enum class ProviderKind { chatGPT, openRouter, ollamaCloud };

template <>
struct EnumRawValues<ProviderKind> {
  static constexpr std::array<std::pair<ProviderKind, std::string_view>, 3> table{{
      {ProviderKind::chatGPT, "chatgpt"},
      {ProviderKind::openRouter, "openrouter"},
      {ProviderKind::ollamaCloud, "ollama-cloud"},
  }};
};

// The origins of the services' key pages.
inline constexpr std::string_view kOpenRouterWebOrigin = "https://openrouter.ai";
inline constexpr std::string_view kOllamaWebOrigin = "https://ollama.com";

// The HTTPS page where the user creates an API key; nothing for ChatGPT, which has no keys.
std::optional<std::string> keyURL(ProviderKind kind);
// The localised notice on what the service receives.
std::string dataNotice(ProviderKind kind);
// The key of that notice in the table "Localizable".
std::string_view dataNoticeKey(ProviderKind kind);

}  // namespace glossweave
