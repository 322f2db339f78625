#pragma once

// The wire values of the ChatGPT identity provider: the discovery document and the token endpoint's
// answer, with the pure rules that read and check them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/openid_tokens.h"

namespace glossweave {

// The validated OpenID Connect discovery document (only the members the sign-in uses).
struct OIDCConfiguration {
  std::string issuer;
  std::string authorizationEndpoint;  // "authorization_endpoint"
  std::string tokenEndpoint;          // "token_endpoint"
  std::string revocationEndpoint;     // "revocation_endpoint"
  std::string jwksURI;                // "jwks_uri"

  // Reads the five required members from a JSON body; ChatGPTAuthError::invalidResponse when the
  // body is not such an object or an address is not an absolute URL.
  static OIDCConfiguration decode(std::string_view body);

  // The issuer must equal `expectedIssuer` exactly; every address must be https on the issuer's host
  // and port, with no user, password, query or fragment. Fails with invalidResponse.
  void validate(std::string_view expectedIssuer) const;

  bool operator==(const OIDCConfiguration&) const = default;
};

// The token endpoint's answer. Holds secrets: the tokens live in secret pages (SecretText).
struct TokenResponse {
  // The largest answer read: far above any real answer (three tokens of a few kilobytes), it bounds
  // what an answer costs to parse. A longer one is refused before it is parsed.
  static constexpr std::size_t kMaximumBytes = 65536;

  SecretText accessToken;                  // "access_token"
  std::optional<SecretText> refreshToken;  // "refresh_token"
  std::optional<SecretText> idToken;       // "id_token"
  std::string tokenType;                   // "token_type"
  double expiresIn = 0;                    // "expires_in", seconds, may be fractional
  std::optional<std::string> scope;        // "scope"
  std::optional<std::chrono::system_clock::time_point> earliestRefreshAt;  // "earliest_refresh_at"

  // Decodes the JSON body (null members count as absent); ChatGPTAuthError::invalidResponse when
  // it does not decode or is longer than kMaximumBytes. The body is parsed into SecretJSON, so no copy
  // of a token is left behind, and members other than these are checked but not kept.
  // "earliest_refresh_at" is a number of seconds since 1970 or an RFC 3339 text.
  static TokenResponse decode(std::string_view body);

  // The token type is bearer, the access token is printable ASCII without spaces and the lifetime
  // lies in (0, 604800] seconds; otherwise invalidResponse.
  void validate() const;

  // The token set of this answer, expiring `expiresIn` after `now`. Scopes are the white-space
  // separated words of `scopeText`. Fails with invalidResponse for an empty refresh token.
  TokenSet tokens(std::string_view idToken, std::string nonce, std::string_view scopeText,
                  std::chrono::system_clock::time_point now) const;
};

}  // namespace glossweave
