#pragma once

// A ChatGPT-style OpenID Connect identity provider on the loopback interface, over HTTPS, for the
// account tests. It serves
//   GET  /.well-known/openid-configuration   the discovery document (issuer = origin())
//   GET  /.well-known/jwks.json              the signing key set (an RSA key made by the test)
//   GET  /oauth/authorize                    the sign-in page: answers 302 to redirect_uri with a
//                                            fresh code, the state and the issued client_id
//   POST /oauth/token                        authorization_code (PKCE S256 checked) and refresh_token
//                                            grants; ID tokens signed RS256 with nonce and at_hash
//   POST /oauth/revoke                       token revocation
// and records what it was asked. Everything can be scripted: the account, the granted scope, the
// token lifetime, failures of the token and revocation endpoints, and a gate that holds refresh
// answers until the test releases it (to make callers overlap deterministically).
//
//   FakeIdentityProvider idp;   // its origin is the issuer of its discovery document and tokens
//   OAuthClient client(std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{idp.caFile()}),
//                      OpenIDProviderSettings{idp.issuer(), resource});
//
// Handlers run on the server's connection threads; the script and observation calls are thread-safe
// (makeIDToken only while no request is being served).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/loopback_https_server.h"

namespace glossweave::testing {

// An RSA key pair (a fixed test key for 2047, 2048 and 4096 bits, else one made at run time), able to
// sign RS256 tokens and describe itself as a JWK.
class TestRsaKey {
 public:
  explicit TestRsaKey(int bits = 2048, std::string keyID = "test-key");
  ~TestRsaKey();
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  const std::string& keyID() const { return keyID_; }
  // {"kty":"RSA","kid":..,"use":"sig","alg":"RS256","n":..,"e":..}
  nlohmann::json jwk() const;
  // A compact JWS: base64url(header) "." base64url(payload) "." base64url(RS256 signature).
  std::string sign(const nlohmann::json& header, const nlohmann::json& payload) const;
  // A token with the header {"alg":"RS256","kid":keyID(),"typ":"JWT"}.
  std::string signToken(const nlohmann::json& claims) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY*
  std::string keyID_;
};

std::string base64URLEncode(std::string_view bytes);
// The OpenID Connect left-half SHA-256 hash of `value`, as at_hash and c_hash carry it.
std::string leftHalfHash(std::string_view value);
// Decodes an application/x-www-form-urlencoded body or query ("+" is a space).
std::map<std::string, std::string> decodeForm(std::string_view text);

class FakeIdentityProvider {
 public:
  struct Account {
    std::string subject = "user-1";
    std::optional<std::string> name = "Test User";
    std::optional<std::string> email = "test.user+tag@example.com";
  };

  // A scripted answer of the token endpoint: status and body, used once in place of the real answer.
  struct ScriptedFailure {
    int status = 400;
    std::string body = R"({"error":"invalid_grant"})";
  };

  FakeIdentityProvider();
  // `serverOptions` set up its HTTPS server (for example to offer HTTP/2).
  explicit FakeIdentityProvider(LoopbackHttpsServer::Options serverOptions);
  ~FakeIdentityProvider();

  // "https://127.0.0.1:<port>", the issuer of every token.
  std::string issuer() const { return server_.origin(); }
  const std::filesystem::path& caFile() const { return server_.caFile(); }
  std::string authorizationEndpoint() const { return server_.url("/oauth/authorize"); }
  LoopbackHttpsServer& server() { return server_; }
  const TestRsaKey& key() const { return key_; }

  // --- script ---
  void setAccount(Account account);
  // The "iss" claim of the ID tokens; issuer() unless set (to play a provider that names another).
  void setTokenIssuer(std::string issuer);
  void setIssuedClientID(std::string clientID);  // the client_id attached to the redirect
  void setGrantedScope(std::string scope);       // the "scope" of token answers
  void setAccessTokenLifetime(std::chrono::seconds lifetime);
  // Whether refresh answers carry a new ID token.
  void setRefreshReturnsIDToken(bool value);
  // The next refresh answers fail with these (one per refresh request, in order).
  void failNextRefresh(ScriptedFailure failure);
  // Revocation answers, one status per request in order; 200 once the list is used up.
  void scriptRevocationStatuses(std::deque<int> statuses);
  // Holds every refresh answer until releaseRefreshes() (or destruction).
  void holdRefreshes();
  void releaseRefreshes();
  // Issued access and refresh tokens end in "-" and a text of `tail` (tests that look for a token's
  // bytes want one that occurs nowhere else); `issued` sees every access, refresh and ID token as it
  // is issued. Set both before the first request.
  void setTokenTail(std::function<std::string()> tail);
  void setIssuedTokenObserver(std::function<void(std::string_view token)> issued);
  // Makes the current refresh token of the fake's state equal to `token` (for records made by tests).
  void acceptRefreshToken(std::string token, std::string clientID);

  // --- observations ---
  std::size_t refreshRequests() const;
  std::size_t codeExchanges() const;
  // Blocks until `count` refresh requests have arrived (false after `limit`).
  bool waitForRefreshRequests(std::size_t count, std::chrono::milliseconds limit = kDefaultTestWait) const;
  std::vector<std::map<std::string, std::string>> revocations() const;
  // The query of the last authorisation page request, decoded.
  std::optional<std::map<std::string, std::string>> lastAuthorizationQuery() const;
  std::optional<std::string> lastAuthorizationRawQuery() const;
  std::string currentRefreshToken() const;
  std::string currentAccessToken() const;

  // Issues an authorization code as the sign-in page would (for tests that skip the browser).
  std::string issueCode(const std::string& clientID, const std::string& redirectURI,
                        const std::string& codeChallenge, const std::string& nonce);

  // Makes an ID token for the current account as the token endpoint would.
  std::string makeIDToken(const std::string& clientID, const std::optional<std::string>& nonce,
                          const std::string& accessToken) const;

 private:
  void handleAuthorize(const RecordedRequest& request, ResponseWriter& writer);
  void handleToken(const RecordedRequest& request, ResponseWriter& writer);
  void handleRevoke(const RecordedRequest& request, ResponseWriter& writer);
  std::string tokenAnswer(const std::string& clientID, const std::optional<std::string>& nonce,
                          bool withIDToken);

  TestRsaKey key_;
  LoopbackHttpsServer server_;

  struct PendingCode {
    std::string clientID;
    std::string redirectURI;
    std::string codeChallenge;
    std::string nonce;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Account account_;
  std::optional<std::string> tokenIssuer_;
  std::string issuedClientID_ = "client-issued-1";
  std::string grantedScope_ = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
  std::chrono::seconds lifetime_{3600};
  bool refreshReturnsIDToken_ = true;
  std::deque<ScriptedFailure> refreshFailures_;
  std::deque<int> revocationStatuses_;
  bool holdRefreshes_ = false;
  std::map<std::string, PendingCode> codes_;
  std::string refreshToken_;
  std::string refreshClientID_;
  std::string accessToken_;
  std::string lastNonce_;
  std::size_t refreshRequests_ = 0;
  std::size_t codeExchanges_ = 0;
  std::size_t serial_ = 0;
  std::vector<std::map<std::string, std::string>> revocations_;
  std::optional<std::string> lastAuthorizationQuery_;
  std::function<std::string()> tokenTail_;
  std::function<void(std::string_view)> issuedTokenObserver_;
};

}  // namespace glossweave::testing
