/*
 * Turns the identity provider's JSON answers into typed values and refuses what does not fit. The
 * work is split: decode checks that members are present and of the right type, validate then
 * applies the rules on their content, and tokens() finally turns a token answer into the set to
 * keep. These steps do not call one another, so the caller has to run them in that order. Each
 * check made here fails with the same invalidResponse error, which does not tell which member was
 * at fault.
 */
#include "auth/openid_configuration.h"

#include <nlohmann/json.hpp>

#include "auth/chatgpt_auth_error.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/secret_json.h"
#include "base/url.h"
#include "base/wire_date.h"

namespace glossweave {
namespace {

[[noreturn]] void invalidResponse() {
  throw ChatGPTAuthError(ChatGPTAuthError::Code::invalidResponse);
}

nlohmann::json parseObject(std::string_view body) {
  auto parsed = json::parseText(body);
  // An array or a bare value is valid JSON too, but has no members to look up.
  if (!parsed.is_object()) invalidResponse();
  return parsed;
}

// Works on ordinary and secret trees alike, but the result is an ordinary string, so tokens are
// read with requiredToken instead. An empty string passes.
template <typename JSON>
std::string requiredString(const JSON& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) invalidResponse();
  return it->template get<std::string>();
}

// Missing and null both give nothing, while a value of another type is refused: a null "scope"
// reads as absent, the number 5 fails.
template <typename JSON>
std::optional<std::string> optionalString(const JSON& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) invalidResponse();
  return it->template get<std::string>();
}

// A token member, copied from the tree's secret pages into a text of its own there.
SecretText requiredToken(const SecretJSON& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) invalidResponse();
  return it->get_ref<const SecretText&>();
}

std::optional<SecretText> optionalToken(const SecretJSON& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) invalidResponse();
  return it->get_ref<const SecretText&>();
}

}  // namespace

OIDCConfiguration OIDCConfiguration::decode(std::string_view body) {
  const auto json = parseObject(body);
  OIDCConfiguration configuration;
  configuration.issuer = requiredString(json, "issuer");
  configuration.authorizationEndpoint = requiredString(json, "authorization_endpoint");
  configuration.tokenEndpoint = requiredString(json, "token_endpoint");
  configuration.revocationEndpoint = requiredString(json, "revocation_endpoint");
  configuration.jwksURI = requiredString(json, "jwks_uri");
  for (const auto* address : {&configuration.authorizationEndpoint, &configuration.tokenEndpoint,
                              &configuration.revocationEndpoint, &configuration.jwksURI}) {
    // Only the form of the address is tested here, so an http address still decodes; scheme, host
    // and port are left to validate.
    if (!parseURL(*address)) invalidResponse();
  }
  return configuration;
}

void OIDCConfiguration::validate(std::string_view expectedIssuer) const {
  // Plain text comparison without normalising: a trailing slash or a capital letter on one side
  // only is enough to refuse the document.
  if (issuer != expectedIssuer) invalidResponse();
  const auto issuerParts = parseURL(issuer);
  if (!issuerParts) invalidResponse();
  for (const auto* address : {&authorizationEndpoint, &tokenEndpoint, &revocationEndpoint, &jwksURI}) {
    const auto parts = parseURL(*address);
    // The host must be the issuer's own, so a subdomain of it is refused like any foreign host.
    // The null test comes first because the fields may have been set without decode.
    if (!parts || parts->scheme != "https" || parts->host != issuerParts->host || parts->user ||
        parts->password || parts->query || parts->fragment) {
      invalidResponse();
    }
    // The endpoints live on the issuer's own port: no port or 443 for a production issuer.
    if (parts->effectivePort() != issuerParts->effectivePort()) invalidResponse();
  }
}

TokenResponse TokenResponse::decode(std::string_view body) {
  // A body of exactly 65536 bytes is still parsed; one byte more is refused.
  if (body.size() > kMaximumBytes) invalidResponse();
  // The list names the members the tree keeps, so a member newly read below must be added here as
  // well or it will look absent.
  const SecretJSON json =
      parseSecretJSONObject(body, {"access_token", "refresh_token", "id_token", "token_type", "expires_in",
                                   "scope", "earliest_refresh_at"});
  if (!json.is_object()) invalidResponse();
  TokenResponse response;
  response.accessToken = requiredToken(json, "access_token");
  response.refreshToken = optionalToken(json, "refresh_token");
  response.idToken = optionalToken(json, "id_token");
  response.tokenType = requiredString(json, "token_type");
  const auto expiresIn = json.find("expires_in");
  // A number sent as text, such as "3600", is refused. Its range is not looked at until validate.
  if (expiresIn == json.end() || !expiresIn->is_number()) invalidResponse();
  response.expiresIn = expiresIn->template get<double>();
  response.scope = optionalString(json, "scope");
  const auto earliest = json.find("earliest_refresh_at");
  if (earliest != json.end() && !earliest->is_null()) {
    // Either form names a date the clock can hold, or the answer is refused: a number and the same
    // date as text always agree.
    if (earliest->is_number()) {
      response.earliestRefreshAt = systemTimeFromSeconds(earliest->template get<double>());
      if (!response.earliestRefreshAt) invalidResponse();
    } else if (earliest->is_string()) {
      const auto date = WireDate::internetDateTime(earliest->template get<std::string>());
      // A text that is no date leaves the field empty, so the next check catches both that and a
      // date the clock cannot hold.
      if (date) response.earliestRefreshAt = date->systemTime();
      if (!response.earliestRefreshAt) invalidResponse();
    } else {
      invalidResponse();
    }
  }
  return response;
}

void TokenResponse::validate() const {
  if (!ascii::equalsIgnoringCase(tokenType, "bearer")) invalidResponse();
  if (accessToken.empty()) invalidResponse();
  for (unsigned char c : accessToken) {
    // The range runs from '!' to '~', which shuts out spaces, line breaks, other control
    // characters and bytes from 128 up, none of which belong in a bearer header.
    if (c < 33 || c > 126) invalidResponse();
  }
  // Written as a negation so that NaN, which compares false with everything, is refused too. A
  // lifetime of exactly 604800 seconds (seven days) passes.
  if (!(expiresIn > 0) || expiresIn > 604800) invalidResponse();
}

// An answer without a refresh token gives a set without one: no earlier token is carried over
// here.
TokenSet TokenResponse::tokens(std::string_view idTokenToStore, std::string nonce, std::string_view scopeText,
                               std::chrono::system_clock::time_point now) const {
  if (refreshToken && refreshToken->empty()) invalidResponse();
  TokenSet set;
  set.accessToken = SecretText(std::string_view(accessToken));
  if (refreshToken) set.refreshToken.emplace(std::string_view(*refreshToken));
  set.idToken = SecretText(idTokenToStore);
  // Relies on validate having bounded expiresIn, since a NaN or a huge value does not fit the
  // clock's integer count. Fractions of a second are kept down to the clock's tick.
  set.expiresAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(expiresIn));
  set.earliestRefreshAt = earliestRefreshAt;
  std::string word;
  for (char c : scopeText) {
    if (ascii::isSpace(c)) {
      // Empty words are skipped, so "openid  email" with two spaces gives two scopes and blank
      // text gives none.
      if (!word.empty()) set.scopes.insert(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // gathered.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // Text that does not end in white space leaves its last word pending here.
  if (!word.empty()) set.scopes.insert(std::move(word));
  set.identityNonce = std::move(nonce);
  return set;
}

}  // namespace glossweave
