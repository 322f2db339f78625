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

// The token endpoint's answer. Holds secrets; every copy wipes its tokens when it is destroyed.
struct TokenResponse {
  std::string accessToken;                  // "access_token"
  std::optional<std::string> refreshToken;  // "refresh_token"
  std::optional<std::string> idToken;       // "id_token"
  std::string tokenType;                    // "token_type"
  double expiresIn = 0;                     // "expires_in", seconds, may be fractional
  std::optional<std::string> scope;         // "scope"
  std::optional<std::chrono::system_clock::time_point> earliestRefreshAt;  // "earliest_refresh_at"

  // No move operations: a move is a copy, and the source wipes its own tokens when it goes.
  ~TokenResponse();

  // Decodes the JSON body (null members count as absent); ChatGPTAuthError::invalidResponse when
  // it does not decode. The body is parsed into SecretJSON, so no copy of a token is left behind.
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
