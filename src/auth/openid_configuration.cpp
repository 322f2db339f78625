#include "auth/openid_configuration.h"

#include <cctype>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "auth/chatgpt_auth_error.h"
#include "auth/openid_url.h"

namespace glossweave {
namespace {

[[noreturn]] void invalidResponse() {
  throw ChatGPTAuthError(ChatGPTAuthError::Code::invalidResponse);
}

nlohmann::json parseObject(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) invalidResponse();
  return json;
}

std::string requiredString(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) invalidResponse();
  return it->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) invalidResponse();
  return it->get<std::string>();
}

// Reads `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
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
    if (!parseURL(*address)) invalidResponse();
  }
  return configuration;
}

void OIDCConfiguration::validate(std::string_view expectedIssuer) const {
  if (issuer != expectedIssuer) invalidResponse();
  const auto issuerParts = parseURL(issuer);
  if (!issuerParts) invalidResponse();
  for (const auto* address : {&authorizationEndpoint, &tokenEndpoint, &revocationEndpoint, &jwksURI}) {
    const auto parts = parseURL(*address);
    if (!parts || parts->scheme != "https" || parts->host != issuerParts->host || parts->user ||
        parts->password || parts->query || parts->fragment) {
      invalidResponse();
    }
    // The endpoints live on the issuer's own port: no port or 443 for a production issuer.
    if (parts->effectivePort() != issuerParts->effectivePort()) invalidResponse();
  }
}

std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text) {
  // date-time = full-date "T" partial-time time-offset
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const int monthDays = kDaysInMonth[*month - 1] + ((*month == 2 && isLeapYear(*year)) ? 1 : 0);
  if (*day > monthDays || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    long long scale = 100000000;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      fraction += std::chrono::nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int offsetSeconds = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const auto offsetHours = digits(text, pos + 1, 2);
    const auto offsetMinutes = digits(text, pos + 4, 2);
    if (!offsetHours || !offsetMinutes || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        *offsetHours > 23 || *offsetMinutes > 59) {
      return std::nullopt;
    }
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  std::tm calendar{};
  calendar.tm_year = *year - 1900;
  calendar.tm_mon = *month - 1;
  calendar.tm_mday = *day;
  calendar.tm_hour = *hour;
  calendar.tm_min = *minute;
  calendar.tm_sec = *second;
  const std::time_t seconds = timegm(&calendar);
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(seconds - offsetSeconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

TokenResponse TokenResponse::decode(std::string_view body) {
  const auto json = parseObject(body);
  TokenResponse response;
  response.accessToken = requiredString(json, "access_token");
  response.refreshToken = optionalString(json, "refresh_token");
  response.idToken = optionalString(json, "id_token");
  response.tokenType = requiredString(json, "token_type");
  const auto expiresIn = json.find("expires_in");
  if (expiresIn == json.end() || !expiresIn->is_number()) invalidResponse();
  response.expiresIn = expiresIn->get<double>();
  response.scope = optionalString(json, "scope");
  const auto earliest = json.find("earliest_refresh_at");
  if (earliest != json.end() && !earliest->is_null()) {
    if (earliest->is_number()) {
      const double seconds = earliest->get<double>();
      if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) invalidResponse();
      response.earliestRefreshAt = std::chrono::system_clock::time_point{} +
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(seconds));
    } else if (earliest->is_string()) {
      response.earliestRefreshAt = parseInternetDateTime(earliest->get<std::string>());
      if (!response.earliestRefreshAt) invalidResponse();
    } else {
      invalidResponse();
    }
  }
  return response;
}

void TokenResponse::validate() const {
  std::string type = tokenType;
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type != "bearer") invalidResponse();
  if (accessToken.empty()) invalidResponse();
  for (unsigned char c : accessToken) {
    if (c < 33 || c > 126) invalidResponse();
  }
  if (!(expiresIn > 0) || expiresIn > 604800) invalidResponse();
}

TokenSet TokenResponse::tokens(std::string idTokenToStore, std::string nonce, std::string_view scopeText,
                               std::chrono::system_clock::time_point now) const {
  if (refreshToken && refreshToken->empty()) invalidResponse();
  TokenSet set;
  set.accessToken = accessToken;
  set.refreshToken = refreshToken;
  set.idToken = std::move(idTokenToStore);
  set.expiresAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(expiresIn));
  set.earliestRefreshAt = earliestRefreshAt;
  std::string word;
  for (char c : scopeText) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) set.scopes.insert(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) set.scopes.insert(std::move(word));
  set.identityNonce = std::move(nonce);
  return set;
}

}  // namespace glossweave
