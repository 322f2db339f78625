#pragma once

// The client side of the ChatGPT identity provider: discovery, the authorization-code grant with
// PKCE, the refresh-token grant, revocation and the signing-key set, over one small HTTPS transport
// that every account request uses (the OpenRouter key exchange too).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/account_values.h"
#include "auth/openid_configuration.h"
#include "auth/openid_tokens.h"
#include "base/task.h"

namespace glossweave {

class CurlTranslationTransport;
struct JSONWebKeySet;

// One request of the account code. Its body may hold a token, a code or a verifier: whoever sends it
// wipes it (AuthHTTPClient hands it to the transport, which wipes it once sent).
struct AuthHTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{60'000};
  // The longest answer body taken: the transport stops reading at the first byte past it and the
  // exchange fails with invalidResponse, so no more than this is ever held. At most the client's own
  // bound (AuthHTTPClient::kMaximumResponseBytes).
  std::size_t maximumBytes = 2'000'000;

  // The first header of this name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// The answer: status and body (any status; the body is bounded by the transport). A body may hold
// tokens or a key: every copy wipes it when it is destroyed, and a move takes the buffer and wipes
// what the source kept (a short body lives in the string object itself).
struct AuthHTTPResponse {
  int status = 0;
  std::string body;

  AuthHTTPResponse() = default;
  AuthHTTPResponse(int status, std::string body) : status(status), body(std::move(body)) {}
  AuthHTTPResponse(const AuthHTTPResponse&) = default;
  AuthHTTPResponse(AuthHTTPResponse&& other) noexcept;
  AuthHTTPResponse& operator=(const AuthHTTPResponse&) = default;
  AuthHTTPResponse& operator=(AuthHTTPResponse&& other) noexcept;
  ~AuthHTTPResponse();
};

// The transport of the account code: one operation that sends a request and returns the answer.
class AuthHTTPTransport {
 public:
  virtual ~AuthHTTPTransport() = default;
  // Fails with ChatGPTAuthError (invalidResponse for an oversized body, networkUnavailable for any
  // transport failure) or CancelledError.
  virtual Task<AuthHTTPResponse> data(AuthHTTPRequest request) = 0;
};

// The HTTPS transport of the account code over the providers' transport: no cache, cookies, stored
// credentials or redirects (a 3xx answer is returned as is), verified TLS, bodies of at most
// 2,000,000 bytes or the request's own lower bound, 30 s idle and 45 s overall time-outs (or the request's
// own, when shorter).
class AuthHTTPClient : public AuthHTTPTransport {
 public:
  static constexpr std::size_t kMaximumResponseBytes = 2'000'000;

  struct Options {
    // An extra certificate authority to trust (tests with a loopback HTTPS server).
    std::optional<std::filesystem::path> extraCACertificateFile;
  };

  AuthHTTPClient();
  explicit AuthHTTPClient(Options options);
  ~AuthHTTPClient() override;

  Task<AuthHTTPResponse> data(AuthHTTPRequest request) override;

 private:
  std::shared_ptr<CurlTranslationTransport> transport_;
};

// What the account session needs of the identity provider.
class OAuthServing {
 public:
  virtual ~OAuthServing() = default;
  virtual Task<OIDCConfiguration> configuration() = 0;
  virtual Task<AuthorizedSession> exchange(std::string code, std::string clientID, std::string verifier,
                                           std::string redirectURI, std::string nonce) = 0;
  virtual Task<AuthorizedSession> refresh(ClientRegistration registration, TokenSet tokens) = 0;
  // Fails only with ChatGPTAuthError::remoteRevocationUnconfirmed.
  virtual Task<void> revoke(std::string refreshToken, std::string clientID) = 0;
};

// The OpenID Connect client. Confine it to one executor (its caller's: the account session's). The
// current time comes from that executor's wall clock; the revocation's pause from its monotonic clock.
class OAuthClient : public OAuthServing {
 public:
  static constexpr std::string_view kPlaceholderClientID = "dynamic_agent_client";
  static constexpr std::chrono::milliseconds kRequestTimeout{60'000};
  static constexpr std::chrono::milliseconds kRevocationTimeout{12'000};
  static constexpr std::chrono::milliseconds kRevocationRetryPause{350};

  // `settings` names the identity provider: the discovery document is fetched from its issuer, and
  // only ID tokens of that issuer are accepted.
  OAuthClient(std::shared_ptr<AuthHTTPTransport> http, OpenIDProviderSettings settings);

  Task<OIDCConfiguration> configuration() override;
  Task<AuthorizedSession> exchange(std::string code, std::string clientID, std::string verifier,
                                   std::string redirectURI, std::string nonce) override;
  Task<AuthorizedSession> refresh(ClientRegistration registration, TokenSet tokens) override;
  Task<void> revoke(std::string refreshToken, std::string clientID) override;

  const OpenIDProviderSettings& settings() const { return settings_; }

  // A form POST: pairs sorted by key, every byte but the unreserved ones percent-encoded ("%20" for
  // a space), "Content-Type: application/x-www-form-urlencoded", "Accept: application/json".
  static AuthHTTPRequest formRequest(std::string url, const std::map<std::string, std::string>& parameters);
  // Throws the ChatGPTAuthError that a status other than 200 means (refreshExpired, invalidClient,
  // serviceUnavailable or authorizationFailed); returns for 200.
  static void check(int status, std::string_view body, bool isRefresh);

 private:
  Task<TokenResponse> tokenRequest(std::map<std::string, std::string> parameters,
                                   OIDCConfiguration configuration, bool isRefresh);
  Task<JSONWebKeySet> keySet(OIDCConfiguration configuration);

  std::shared_ptr<AuthHTTPTransport> http_;
  OpenIDProviderSettings settings_;
  std::optional<OIDCConfiguration> cachedConfiguration_;
};

}  // namespace glossweave
