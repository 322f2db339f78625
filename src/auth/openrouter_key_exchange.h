#pragma once

// Obtaining a new OpenRouter API key through the browser with PKCE (method "S256"): a loopback
// callback server receives the redirect with an authorisation code, which is traded together with
// the code verifier for a key at OpenRouter's key endpoint.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/browser_opener.h"
#include "auth/oauth_client.h"
#include "auth/openid_callback_serving.h"
#include "auth/provider_authorization_error.h"
#include "base/async_value.h"
#include "base/executor.h"
#include "base/secret_memory.h"
#include "base/task.h"
#include "base/uuid.h"

namespace glossweave {

// The callback server as the exchange sees it.
using OpenRouterCallbackServing = AuthorizationCallbackServing;

// Trades an authorisation code and its verifier for a key.
class OpenRouterKeyExchanging {
 public:
  virtual ~OpenRouterKeyExchanging() = default;
  virtual Task<std::string> exchange(std::string code, std::string verifier) = 0;
};

// The key endpoint "/api/v1/auth/keys" of the OpenRouter origin.
class OpenRouterKeyExchange final : public OpenRouterKeyExchanging {
 public:
  static constexpr std::string_view kDefaultOrigin = "https://openrouter.ai";
  static constexpr std::size_t kMaximumAnswerBytes = 65536;

  explicit OpenRouterKeyExchange(std::shared_ptr<AuthHTTPTransport> http,
                                 std::string origin = std::string(kDefaultOrigin));

  // Fails with ProviderAuthorizationError invalidCallback (nothing sent) for a code that is no valid
  // key text or a verifier outside 43 to 128 bytes; invalidResponse for an unusable 2xx answer;
  // serviceUnavailable for 429 and 5xx; authorizationFailed for any other status. Transport failures
  // pass through (ChatGPTAuthError), as does CancelledError.
  Task<std::string> exchange(std::string code, std::string verifier) override;

 private:
  std::shared_ptr<AuthHTTPTransport> http_;
  std::string origin_;
};

// The browser key exchange. Like the account session it keeps its state on one executor and runs
// every operation there; at most one exchange runs at a time. Every failure reaches the caller as a
// ProviderAuthorizationError. Make it with create(); it must be held by a shared_ptr.
class OpenRouterAuthorization : public std::enable_shared_from_this<OpenRouterAuthorization> {
 public:
  static constexpr std::string_view kClientID = "glossweave-openrouter";
  static constexpr std::string_view kKeyLabel = "Glossweave";
  static constexpr std::chrono::seconds kCallbackTimeout{600};

  struct Dependencies {
    // An OpenRouterKeyExchange against `origin` over `http` when empty. A given one must speak to
    // `origin`.
    std::shared_ptr<OpenRouterKeyExchanging> exchange;
    AuthorizationCallbackFactory callbackFactory;  // loopbackCallbackFactory() when empty
    // The OpenRouter web origin: the authorisation page and the key endpoint live under it.
    std::string origin = std::string(OpenRouterKeyExchange::kDefaultOrigin);
    // The transport of the default key exchange; a new AuthHTTPClient when empty.
    std::shared_ptr<AuthHTTPTransport> http;
  };

  // Nothing here blocks the executor (the network and the callback server work elsewhere), so any
  // executor will do, the interface thread's included.
  static std::shared_ptr<OpenRouterAuthorization> create(Executor& actor, Dependencies dependencies);
  // The application's exchange: the public origin over a new AuthHTTPClient.
  static std::shared_ptr<OpenRouterAuthorization> create(Executor& actor);

  // Runs one exchange: opens the authorisation page with `openURL` and returns the new key.
  // A second call while one runs fails with alreadyAuthorizing; cancelling the caller ends it with
  // cancelled.
  Task<std::string> authorize(OpenURLFunction openURL);
  // Abandons the running exchange, if any; its caller then fails with cancelled.
  Task<void> cancel();

  // The page "<origin>/auth" with callback_url, code_challenge, code_challenge_method, state and
  // key_label, in that order.
  static std::optional<std::string> authorizationPageURL(std::string_view origin,
                                                         const std::string& callbackURL,
                                                         const std::string& challenge,
                                                         const std::string& state);
  // Any error as the exchange reports it.
  static ProviderAuthorizationError normalize(std::exception_ptr error);

 private:
  struct Flight {
    Uuid id;
    TaskHandle<void> task;
    std::shared_ptr<OpenRouterCallbackServing> server;
  };

  OpenRouterAuthorization(Executor& actor, Dependencies dependencies);

  Task<std::string> authorizeHere(OpenURLFunction openURL);
  Task<void> cancelHere();
  static Task<void> runFlight(std::shared_ptr<OpenRouterAuthorization> self, Uuid id, OpenURLFunction openURL,
                              AsyncValue<std::shared_ptr<const SecretString>> result);
  Task<std::string> perform(Uuid id, OpenURLFunction openURL);
  bool isCurrent(const Uuid& id) const { return flight_ && flight_->id == id; }

  Executor& actor_;
  std::shared_ptr<OpenRouterKeyExchanging> exchange_;
  AuthorizationCallbackFactory callbackFactory_;
  std::string origin_;
  std::optional<Flight> flight_;
};

}  // namespace glossweave
