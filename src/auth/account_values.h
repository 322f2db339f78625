#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace glossweave {

// The application's reverse-DNS identifier, a value of the build. Keychain service names and the
// callback server's thread name are formed from it.
inline constexpr std::string_view kApplicationIdentifier = GLOSSWEAVE_APPLICATION_IDENTIFIER;

// The signed-in ChatGPT account as the rest of the application sees it.
struct ChatGPTAccount {
  std::string displayName;
  std::optional<std::string> email;
  // The current tokens were granted "chatgpt.tokens.use.direct": translations may be billed to the
  // account's ChatGPT plan.
  bool canUsePlan = false;

  bool operator==(const ChatGPTAccount&) const = default;
};

// The identity provider the sign-in speaks to; settings of the build.
struct OAuthConstants {
  OAuthConstants() = delete;

  // The issuer identifier, an HTTPS origin without a trailing slash; equals the "iss" of its ID tokens.
  static constexpr std::string_view issuer = GLOSSWEAVE_OAUTH_ISSUER;
  // The ChatGPT API's base address, sent as the resource indicator of every token request.
  static constexpr std::string_view resource = GLOSSWEAVE_OAUTH_RESOURCE;
  // issuer + "/.well-known/openid-configuration", built on first use.
  static const std::string& discoveryURL();
};

}  // namespace glossweave
