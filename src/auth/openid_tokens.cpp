/*
 * Writes token sets and client registrations as JSON records and reads them back. One pair of
 * templates handles token sets for both ordinary and secret trees, so the record has the same
 * members in either. Dates are stored as seconds since 2001, although the clock's values are
 * counted from 1970. Reading fills a local value and assigns it last, so a damaged record throws
 * and leaves the caller's object as it was.
 */
#include "auth/openid_tokens.h"

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/wire_date.h"

namespace glossweave {
namespace {

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::chrono::seconds kReferenceDateOffset{978307200};

// Meant for optional members: null counts as missing. Required ones go straight to at(), which
// throws when they are missing.
template <typename JSON>
bool hasValue(const JSON& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && !it->is_null();
}

}  // namespace

// 978307260 seconds since 1970 becomes 60, and dates before 2001 come out negative. A double
// cannot hold a present-day date to the nanosecond, so a date read back may differ slightly from
// the one written.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point date) {
  const auto sinceUnixEpoch = std::chrono::duration<double>(date.time_since_epoch());
  return sinceUnixEpoch.count() - static_cast<double>(kReferenceDateOffset.count());
}

std::chrono::system_clock::time_point dateFromReferenceSeconds(double seconds) {
  // The clock holds 1677-09-21 to 2262-04-11 in nanoseconds; a damaged record's date outside that is
  // refused rather than wrapped round.
  auto date = systemTimeFromSeconds(seconds + static_cast<double>(kReferenceDateOffset.count()));
  if (!date) throw std::invalid_argument("date out of range");
  return *date;
}

namespace {

// A token as a string of the tree: in a SecretJSON tree it stays in secret pages; an ordinary tree
// gets an ordinary copy.
template <typename JSON>
typename JSON::string_t jsonString(const SecretText& token) {
  return typename JSON::string_t(std::string_view(token));
}

// The token held by a string member; a member that is not a string throws nlohmann::json::exception.
template <typename JSON>
SecretText tokenOf(const JSON& json, const char* key) {
  // The reference avoids an intermediate ordinary string, which would leave a copy of the token
  // outside secret pages.
  return SecretText(std::string_view(json.at(key).template get_ref<const typename JSON::string_t&>()));
}

template <typename JSON>
void encodeTokens(JSON& json, const TokenSet& tokens) {
  json = JSON::object();
  json["accessToken"] = jsonString<JSON>(tokens.accessToken);
  // An absent token is left out rather than written as null; decodeTokens accepts both.
  if (tokens.refreshToken) json["refreshToken"] = jsonString<JSON>(*tokens.refreshToken);
  json["idToken"] = jsonString<JSON>(tokens.idToken);
  json["expiresAt"] = secondsSinceReferenceDate(tokens.expiresAt);
  if (tokens.earliestRefreshAt) {
    json["earliestRefreshAt"] = secondsSinceReferenceDate(*tokens.earliestRefreshAt);
  }
  // Created even when there are no scopes, because decodeTokens requires the member and insists on
  // an array.
  json["scopes"] = JSON::array();
  for (const auto& scope : tokens.scopes) json["scopes"].push_back(scope);
  json["identityNonce"] = tokens.identityNonce;
}

template <typename JSON>
void decodeTokens(const JSON& json, TokenSet& tokens) {
  TokenSet decoded;
  decoded.accessToken = tokenOf(json, "accessToken");
  if (hasValue(json, "refreshToken")) decoded.refreshToken = tokenOf(json, "refreshToken");
  decoded.idToken = tokenOf(json, "idToken");
  const auto& expiresAt = json.at("expiresAt");
  if (!expiresAt.is_number()) throw std::invalid_argument("expiresAt is not a number");
  // Only the clock's range is checked, so a set that has already expired still decodes.
  decoded.expiresAt = dateFromReferenceSeconds(expiresAt.template get<double>());
  if (hasValue(json, "earliestRefreshAt")) {
    const auto& earliest = json.at("earliestRefreshAt");
    if (!earliest.is_number()) throw std::invalid_argument("earliestRefreshAt is not a number");
    decoded.earliestRefreshAt = dateFromReferenceSeconds(earliest.template get<double>());
  }
  const auto& scopes = json.at("scopes");
  // Needed before the loop: the library iterates a bare string as one element, so "openid" would
  // pass as a scope, and null would pass as no scopes.
  if (!scopes.is_array()) throw std::invalid_argument("scopes is not an array");
  for (const auto& scope : scopes) decoded.scopes.insert(scope.template get<std::string>());
  decoded.identityNonce = json.at("identityNonce").template get<std::string>();
  tokens = std::move(decoded);
}

}  // namespace

// The library picks among these overloads by argument type, so the caller's choice of tree decides
// whether tokens are copied into ordinary or secret memory.
void to_json(nlohmann::json& json, const TokenSet& tokens) {
  encodeTokens(json, tokens);
}
void from_json(const nlohmann::json& json, TokenSet& tokens) {
  decodeTokens(json, tokens);
}
void to_json(SecretJSON& json, const TokenSet& tokens) {
  encodeTokens(json, tokens);
}
void from_json(const SecretJSON& json, TokenSet& tokens) {
  decodeTokens(json, tokens);
}

void to_json(nlohmann::json& json, const ClientRegistration& registration) {
  json = nlohmann::json::object();
  json["clientID"] = registration.clientID;
  if (registration.identity) json["identity"] = *registration.identity;
}

void from_json(const nlohmann::json& json, ClientRegistration& registration) {
  ClientRegistration decoded;
  decoded.clientID = json.at("clientID").get<std::string>();
  // Missing or null leaves the identity empty, but one that is present and fails to decode fails
  // the whole registration.
  if (hasValue(json, "identity")) decoded.identity = json.at("identity").get<VerifiedIdentity>();
  registration = std::move(decoded);
}

}  // namespace glossweave
