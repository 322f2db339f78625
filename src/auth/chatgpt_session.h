#pragma once

// The ChatGPT account connection of the application: restores the keychain record lazily, reports
// the signed-in account, runs the browser sign-in through a loopback redirect, hands out access
// tokens (one shared refresh for all callers that need one at the same time) and signs out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/account_credential_record.h"
#include "auth/account_values.h"
#include "auth/browser_opener.h"
#include "auth/oauth_client.h"
#include "auth/openid_callback_serving.h"
#include "base/async_value.h"
#include "base/executor.h"
#include "base/sequence_checker.h"
#include "base/single_flight.h"
#include "base/task.h"
#include "base/uuid.h"

namespace glossweave {

// An object that serialises its own calls: its state lives on one executor (its "actor"), and every
// public operation runs there whatever executor the caller awaits it from. An operation that waits
// (network, browser, another task) lets other operations run meanwhile. The keychain record is read
// and written synchronously on that executor, so in the application it is an executor of its own,
// never the interface thread (debug builds check that the state is touched there only). Make it with
// create(); it must be held by a shared_ptr.
//
// Failures are ChatGPTAuthError values; a cancelled caller gets CancelledError from accessToken(),
// and ChatGPTAuthError::cancelled from signIn().
class ChatGPTSession : public std::enable_shared_from_this<ChatGPTSession> {
 public:
  static constexpr std::string_view kPlanScope = "chatgpt.tokens.use.direct";
  static constexpr std::string_view kScope =
      "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
  static constexpr std::chrono::seconds kCallbackTimeout{600};
  static constexpr std::chrono::seconds kRefreshMargin{60};

  struct Dependencies {
    // The identity provider: its issuer is the only one whose ID tokens and stored identities are
    // accepted, its resource is sent on the sign-in page and with every token request.
    OpenIDProviderSettings provider;
    // KeychainStore::standard(provider.issuer) when empty.
    std::shared_ptr<CredentialStorage> storage;
    // The transport of the default OAuth client; a new AuthHTTPClient when empty.
    std::shared_ptr<AuthHTTPTransport> http;
    // An OAuthClient over `http` for `provider` when empty. A given one must speak to `provider`:
    // create() throws std::invalid_argument for an OAuthClient of other settings.
    std::shared_ptr<OAuthServing> oauth;
    AuthorizationCallbackFactory callbackFactory;  // loopbackCallbackFactory() when empty
  };

  // `actor` must be an executor of the session's own (a ThreadedExecutor in the application, never the
  // interface thread): the keychain is read and written synchronously there, and a read allowed to
  // ask the user waits for them. With default dependencies this is the application's session: the
  // public identity provider, the standard keychain store and an OAuthClient over a new AuthHTTPClient.
  static std::shared_ptr<ChatGPTSession> create(Executor& actor, Dependencies dependencies = {});

  // The account of the stored record; nothing when nobody is signed in.
  Task<std::optional<ChatGPTAccount>> account();
  // Signs in through the browser. A newer sign-in replaces a running one, which ends with `cancelled`.
  Task<ChatGPTAccount> signIn(OpenURLFunction openURL);
  // Ends a running sign-in.
  Task<void> cancelSignIn();
  // A bearer token with more than 60 s left, refreshed when needed.
  Task<std::string> accessToken();
  // Drops the local tokens at once and revokes the refresh token at the identity provider; fails with
  // remoteRevocationUnconfirmed (signed out locally all the same) when the provider did not confirm.
  Task<void> signOut();

  // The sign-in page address (exposed for tests). Query items sorted by name, values encoded so that
  // each arrives as sent.
  static std::optional<std::string> authorizationURL(const OIDCConfiguration& configuration,
                                                     const std::optional<ClientRegistration>& registration,
                                                     const std::optional<TokenSet>& tokens,
                                                     const std::string& hostID, const std::string& state,
                                                     const std::string& nonce, const std::string& verifier,
                                                     const std::string& redirectURI,
                                                     const std::string& resource);

 private:
  struct LoginFlight {
    Uuid id;
    TaskHandle<void> task;
    std::shared_ptr<AuthorizationCallbackServing> server;
  };
  // What the shared refresh produced: the refreshed session, and `recordFailure` when the refresh
  // could not be recorded without changing the record (another person answered): every caller then
  // fails that way.
  struct RefreshOutcome {
    AuthorizedSession session;
    std::exception_ptr recordFailure;
  };
  using RefreshFlight = SingleFlight<RefreshOutcome>;

  ChatGPTSession(Executor& actor, Dependencies dependencies);

  Task<std::optional<ChatGPTAccount>> accountHere();
  Task<ChatGPTAccount> signInHere(OpenURLFunction openURL);
  Task<void> cancelSignInHere();
  Task<std::string> accessTokenHere();
  Task<void> signOutHere();

  void restore(bool allowUserInteraction);
  void persist();
  void cancelPendingLogin();
  Task<void> requireLogin(Uuid id);
  Task<ChatGPTAccount> performSignIn(Uuid id, OpenURLFunction openURL);
  static Task<RefreshOutcome> runRefresh(std::shared_ptr<ChatGPTSession> self, RefreshFlight::ID id,
                                         std::uint64_t generation, ClientRegistration registration,
                                         TokenSet tokens);
  RefreshOutcome recordRefresh(RefreshFlight::ID id, std::uint64_t generation,
                               const ClientRegistration& registration,
                               std::optional<AuthorizedSession> refreshed, std::exception_ptr failure);
  static Task<void> runLoginFlight(std::shared_ptr<ChatGPTSession> self, Uuid id, OpenURLFunction openURL,
                                   AsyncValue<ChatGPTAccount> result);

  Executor& actor_;
  SequenceChecker sequence_;
  std::shared_ptr<CredentialStorage> storage_;
  std::shared_ptr<OAuthServing> oauth_;
  AuthorizationCallbackFactory callbackFactory_;
  OpenIDProviderSettings provider_;

  std::optional<CredentialVault> vault_;
  bool loaded_ = false;
  bool needsSave_ = false;
  std::uint64_t generation_ = 0;
  std::optional<LoginFlight> login_;
  // The shared refresh and the generation it started under.
  RefreshFlight refresh_;
  std::uint64_t refreshGeneration_ = 0;
};

}  // namespace glossweave
