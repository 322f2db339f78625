#pragma once

// The token values of a signed-in ChatGPT account, as the OAuth client produces them and the
// credential record stores them.

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "auth/id_token_validator.h"  // VerifiedIdentity
#include "base/secret_json.h"

namespace glossweave {

// The tokens of one signed-in account. Holds secrets: never log, show or write it outside the
// keychain record. The tokens live in secret pages, left out of core dumps and wiped when they are
// released (SecretText), so a set may be copied, moved and assigned freely; where a plain string
// is needed for one use (a form, a header), the copy is made there and wiped when the use ends.
struct TokenSet {
  SecretText accessToken;
  std::optional<SecretText> refreshToken;  // never the empty string
  SecretText idToken;                      // the last validated ID token
  std::chrono::system_clock::time_point expiresAt;
  std::optional<std::chrono::system_clock::time_point> earliestRefreshAt;
  std::set<std::string> scopes;
  std::string identityNonce;  // nonce of the sign-in; reused when refreshed ID tokens are validated

  bool operator==(const TokenSet&) const = default;
};

// The client identifier issued to this installation and the account that last signed in with it.
struct ClientRegistration {
  std::string clientID;
  std::optional<VerifiedIdentity> identity;

  bool operator==(const ClientRegistration&) const = default;
};

// The result of a code exchange or a refresh.
struct AuthorizedSession {
  VerifiedIdentity identity;
  TokenSet tokens;

  bool operator==(const AuthorizedSession&) const = default;
};

// JSON coding with the keys "accessToken", "refreshToken", "idToken", "expiresAt",
// "earliestRefreshAt", "scopes", "identityNonce" and "clientID", "identity". Absent optionals are
// left out; a missing or null optional key reads as absent; unknown keys are ignored. Dates are
// numbers of seconds since 2001-01-01T00:00:00Z. Decoding throws nlohmann::json::exception (or
// std::invalid_argument for a date that is not finite) when a required key is missing or mistyped.
// The same coding into and from SecretJSON gives the same text.
void to_json(nlohmann::json& json, const TokenSet& tokens);
void from_json(const nlohmann::json& json, TokenSet& tokens);
void to_json(SecretJSON& json, const TokenSet& tokens);
void from_json(const SecretJSON& json, TokenSet& tokens);
void to_json(nlohmann::json& json, const ClientRegistration& registration);
void from_json(const nlohmann::json& json, ClientRegistration& registration);

// Seconds since 2001-01-01T00:00:00Z, the date form of the stored record.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point date);
std::chrono::system_clock::time_point dateFromReferenceSeconds(double seconds);

}  // namespace glossweave
