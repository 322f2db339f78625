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

// The identity provider the ChatGPT sign-in speaks to. Configuration values whose defaults are the
// services' public origins; tests point them at loopback servers. One value is handed to the OAuth
// client, the ID-token validation and the record's validation, so that all three agree on the issuer.
struct OpenIDProviderSettings {
  static constexpr std::string_view kPublicIssuer = "https://auth.openai.com";
  static constexpr std::string_view kPublicResource = "https://api.openai.com/v1";

  // The issuer identifier, an HTTPS origin without a trailing slash; equals the "iss" of its ID tokens
  // and the issuer of every identity a stored record may hold.
  std::string issuer = std::string(kPublicIssuer);
  // The ChatGPT API's base address, sent as the resource indicator of the sign-in page and of every
  // token request.
  std::string resource = std::string(kPublicResource);

  // issuer + "/.well-known/openid-configuration".
  std::string discoveryURL() const { return issuer + "/.well-known/openid-configuration"; }

  bool operator==(const OpenIDProviderSettings&) const = default;
};

}  // namespace glossweave
