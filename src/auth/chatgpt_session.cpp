/*
 * Keeps one credential record in memory, vault_, in step with the stored one and runs sign-in,
 * token refresh and sign-out against it on a single executor. The public operations hop to actor_
 * and run their "Here" counterparts. Those can interleave at a co_await, so a sign-in checks its
 * LoginFlight id again after its waits, and a refresh compares generation_, which a completed
 * sign-in and a sign-out raise. Changes are written by persist() or, for a finished sign-in, by a
 * direct save; needsSave_ remembers a failed write until a later call repeats it.
 */
#include "auth/chatgpt_session.h"

#include <stdexcept>
#include <utility>

#include "auth/chatgpt_auth_error.h"
#include "auth/oauth_security.h"
#include "auth/openid_actor.h"
#include "base/exception_as.h"
#include "base/secret_memory.h"
#include "base/url.h"

namespace glossweave {
namespace {

using Code = ChatGPTAuthError::Code;

// Keeps the session alive while one of its operations runs.
template <typename T>
Task<T> keepingAlive([[maybe_unused]] std::shared_ptr<ChatGPTSession> self, Task<T> task) {
  // `self` is a by-value parameter, so it lives in this coroutine's frame and holds its reference
  // until the inner task has finished.
  co_return co_await std::move(task);
}

// Email is left out on purpose of the comparison: a person whose address changed still matches by
// issuer and subject.
bool sameAccount(const VerifiedIdentity& a, const VerifiedIdentity& b) {
  return a.issuer == b.issuer && a.subject == b.subject;
}

bool isAuthError(const std::exception_ptr& error, Code code) {
  const auto* authError = exceptionAs<ChatGPTAuthError>(error);
  return authError && authError->code() == code;
}

}  // namespace

ChatGPTSession::ChatGPTSession(Executor& actor, Dependencies dependencies)
    : actor_(actor),
      sequence_(actor),
      storage_(std::move(dependencies.storage)),
      oauth_(std::move(dependencies.oauth)),
      callbackFactory_(dependencies.callbackFactory ? std::move(dependencies.callbackFactory)
                                                    : loopbackCallbackFactory()),
      provider_(std::move(dependencies.provider)) {
  // Reads provider_ and not dependencies.provider, which the initialiser list has already moved
  // from.
  if (!storage_) storage_ = std::make_shared<KeychainStore>(KeychainStore::standard(provider_.issuer));
  // `http` matters only when no `oauth` was given. Of the given clients only an OAuthClient can be
  // asked for its settings; another implementation of OAuthServing is accepted without this
  // comparison.
  if (!oauth_) {
    auto http = dependencies.http ? std::move(dependencies.http) : std::make_shared<AuthHTTPClient>();
    oauth_ = std::make_shared<OAuthClient>(std::move(http), provider_);
  } else if (const auto* client = dynamic_cast<const OAuthClient*>(oauth_.get());
             client != nullptr && client->settings() != provider_) {
    // The client would accept tokens of one issuer and the record identities of another.
    throw std::invalid_argument("the OAuth client and the session name different identity providers");
  }
}

std::shared_ptr<ChatGPTSession> ChatGPTSession::create(Executor& actor, Dependencies dependencies) {
  // The constructor is private, which rules out std::make_shared; the shared_ptr must exist before
  // an operation calls shared_from_this().
  return std::shared_ptr<ChatGPTSession>(new ChatGPTSession(actor, std::move(dependencies)));
}

// --- public operations: hop to the session's executor ---

Task<std::optional<ChatGPTAccount>> ChatGPTSession::account() {
  return runOnActor(actor_, keepingAlive(shared_from_this(), accountHere()));
}

Task<ChatGPTAccount> ChatGPTSession::signIn(OpenURLFunction openURL) {
  return runOnActor(actor_, keepingAlive(shared_from_this(), signInHere(std::move(openURL))));
}

Task<void> ChatGPTSession::cancelSignIn() {
  return runOnActor(actor_, keepingAlive(shared_from_this(), cancelSignInHere()));
}

Task<std::string> ChatGPTSession::accessToken() {
  return runOnActor(actor_, keepingAlive(shared_from_this(), accessTokenHere()));
}

Task<void> ChatGPTSession::signOut() {
  return runOnActor(actor_, keepingAlive(shared_from_this(), signOutHere()));
}

// --- record ---

void ChatGPTSession::restore(bool allowUserInteraction) {
  // Reads the store once per session. loaded_ is set last, so when load() or validate() throws,
  // the next operation tries again from the start.
  if (loaded_) return;
  auto record = storage_->load(allowUserInteraction);
  if (record) {
    record->validate(provider_.issuer);
  } else {
    // A fresh installation; written by the first sign-in.
    record = CredentialVault{};
    record->version = 1;
    // Identifies this installation on the sign-in page. Later sign-ins copy it from the old
    // record, so it stays the same once saved.
    record->hostID = "urn:uuid:" + Uuid::random().toString(/*upperCase=*/false);
  }
  vault_ = std::move(record);
  loaded_ = true;
}

void ChatGPTSession::persist() {
  if (!vault_) throw ChatGPTAuthError(Code::storedDataInvalid);
  // Set before the save, so that a throwing save() leaves it true and the next account() or
  // accessToken() writes the record again.
  needsSave_ = true;
  storage_->save(*vault_);
  needsSave_ = false;
}

Task<std::optional<ChatGPTAccount>> ChatGPTSession::accountHere() {
  sequence_.check();
  restore(/*allowUserInteraction=*/false);
  // An earlier write that failed is repeated first; if it fails again, the caller gets that error
  // and no account.
  if (needsSave_) persist();
  co_return vault_ ? vault_->account() : std::nullopt;
}

// --- sign-in ---

void ChatGPTSession::cancelPendingLogin() {
  // The server is still null when the flight has not yet reached the callback step. Once login_ is
  // empty, the old flight also fails its next requireLogin(), even if its cancellation was not
  // noticed.
  if (!login_) return;
  login_->task.cancel();
  if (login_->server) login_->server->cancel();
  login_.reset();
}

Task<void> ChatGPTSession::cancelSignInHere() {
  sequence_.check();
  cancelPendingLogin();
  co_return;
}

// Called after the waits of a sign-in. The first check covers a cancelled task, the second a
// flight that was dropped or replaced by one with another id. When it returns, login_ is set and
// may be dereferenced until the next co_await.
Task<void> ChatGPTSession::requireLogin(Uuid id) {
  co_await checkCancellation();
  if (!login_ || login_->id != id) throw ChatGPTAuthError(Code::cancelled);
}

Task<ChatGPTAccount> ChatGPTSession::signInHere(OpenURLFunction openURL) {
  sequence_.check();
  // The one operation that lets the store ask the user, who has just started it.
  restore(/*allowUserInteraction=*/true);
  cancelPendingLogin();

  const Uuid id = Uuid::random();
  AsyncValue<ChatGPTAccount> result;
  TaskHandle<void> task = spawn(actor_, runLoginFlight(shared_from_this(), id, std::move(openURL), result));
  // No co_await may come between the spawn and this assignment: a flight that reached
  // requireLogin(id) first would find no login_ and end as cancelled.
  login_ = LoginFlight{id, task, nullptr};

  // Cancelling the caller cancels the flight.
  const CancellationToken token = co_await currentCancellation();
  auto registration = token.onCancel([task] { task.cancel(); });
  std::optional<ChatGPTAccount> account;
  std::exception_ptr failure;
  try {
    account = co_await result.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  registration.reset();

  // During the wait a newer sign-in may have put its own flight here; the id check keeps this
  // older call from cancelling it.
  if (login_ && login_->id == id) {
    if (login_->server) login_->server->cancel();
    login_.reset();
  }
  if (failure) {
    if (isCancellation(failure)) throw ChatGPTAuthError(Code::cancelled);
    std::rethrow_exception(failure);
  }
  co_return *account;
}

Task<void> ChatGPTSession::runLoginFlight(std::shared_ptr<ChatGPTSession> self, Uuid id,
                                          OpenURLFunction openURL, AsyncValue<ChatGPTAccount> result) {
  // signInHere() waits on `result`, not on the task, so success and failure both have to be
  // delivered through it.
  try {
    result.complete(co_await self->performSignIn(id, std::move(openURL)));
  } catch (...) {
    result.fail(std::current_exception());
  }
}

Task<ChatGPTAccount> ChatGPTSession::performSignIn(Uuid id, OpenURLFunction openURL) {
  co_await requireLogin(id);
  sequence_.check();
  if (!vault_) throw ChatGPTAuthError(Code::storedDataInvalid);
  // A snapshot from the start of the flight. The later decisions about registration and identity
  // use it, since vault_ can change during the waits and gets a registration below.
  const CredentialVault kept = *vault_;
  // A store that cannot be written also fails here, before the browser opens.
  persist();  // a new record is first written here

  // `state` goes to the callback server and `nonce` to the exchange, and both go on the page. Of
  // `verifier` the page gets only the challenge; the exchange sends the value itself.
  const std::string state = OAuthSecurity::randomURLSafeString();
  const std::string nonce = OAuthSecurity::randomURLSafeString();
  const std::string verifier = OAuthSecurity::randomURLSafeString();

  const OIDCConfiguration configuration = co_await oauth_->configuration();
  co_await requireLogin(id);

  // Empty on a first sign-in, when the callback brings the client ID that is then stored.
  std::optional<std::string> expectedClientID;
  if (kept.registration) expectedClientID = kept.registration->clientID;
  auto server = callbackFactory_(state, expectedClientID, kCallbackTimeout);
  // Stored before start(), so that cancelPendingLogin() can reach the server while it is starting
  // or waiting.
  login_->server = server;
  const std::string redirectURI = co_await server->start();
  co_await requireLogin(id);

  const auto url = authorizationURL(configuration, kept.registration, kept.tokens, kept.hostID, state, nonce,
                                    verifier, redirectURI, provider_.resource);
  if (!url) throw ChatGPTAuthError(Code::invalidResponse);
  co_await openURL(*url);
  co_await requireLogin(id);

  const AuthorizationCallback callback = co_await server->callback();
  co_await requireLogin(id);

  // The identity stays empty at this point. If the exchange then fails, the next sign-in uses this
  // client ID but may still be completed by any account, as there is no identity to compare.
  if (!kept.registration) {
    // From now on the installation is registered, even if the rest of the flight fails.
    vault_->registration = ClientRegistration{callback.clientID, std::nullopt};
    persist();
  }

  AuthorizedSession authorized =
      co_await oauth_->exchange(callback.code, callback.clientID, verifier, redirectURI, nonce);
  co_await requireLogin(id);

  // A registered installation signs in again only as the same person.
  if (kept.registration && kept.registration->identity &&
      !sameAccount(*kept.registration->identity, authorized.identity)) {
    throw ChatGPTAuthError(Code::accountMismatch);
  }
  // From here to the end there is no co_await, so no other operation sees a half-finished change.
  // The new record is built aside, validated and saved first; if one of these throws, vault_ still
  // holds the old one.
  if (!vault_) throw ChatGPTAuthError(Code::storedDataInvalid);
  CredentialVault record;
  record.version = vault_->version;
  record.hostID = vault_->hostID;
  record.registration = ClientRegistration{callback.clientID, authorized.identity};
  record.tokens = std::move(authorized.tokens);
  record.validate(provider_.issuer);
  auto account = record.account();
  if (!account) throw ChatGPTAuthError(Code::invalidResponse);
  storage_->save(record);

  // Refreshes begun with the earlier tokens now belong to an old generation: they write nothing,
  // and callers waiting on them get `cancelled`.
  ++generation_;
  refresh_.forget();
  vault_.emplace(std::move(record));
  needsSave_ = false;
  co_return *account;
}

std::optional<std::string> ChatGPTSession::authorizationURL(
    const OIDCConfiguration& configuration, const std::optional<ClientRegistration>& registration,
    const std::optional<TokenSet>& tokens, const std::string& hostID, const std::string& state,
    const std::string& nonce, const std::string& verifier, const std::string& redirectURI,
    const std::string& resource) {
  const auto endpoint = parseURL(configuration.authorizationEndpoint);
  // A query appended after a fragment would become part of the fragment, so such an endpoint gives
  // no address.
  if (!endpoint || endpoint->fragment) return std::nullopt;

  std::map<std::string, std::string> items{
      {"client_id", registration ? registration->clientID : std::string(OAuthClient::kPlaceholderClientID)},
      {"ext_agent_host_id", hostID},
      {"response_type", "code"},
      {"redirect_uri", redirectURI},
      {"scope", std::string(kScope)},
      {"resource", resource},
      {"state", state},
      {"nonce", nonce},
      {"code_challenge_method", "S256"},
      {"code_challenge", OAuthSecurity::challenge(verifier)},
  };
  if (!registration) {
    items["agent_name_hint"] = "Glossweave";
  } else {
    // After a sign-out the registration remains but the tokens are gone: the page then gets the
    // login hint, if an email is known, but neither an ID token hint nor a consent prompt. With
    // tokens that lack kPlanScope, consent is requested again.
    if (tokens) items["id_token_hint"] = std::string(std::string_view(tokens->idToken));
    if (registration->identity && registration->identity->email) {
      items["login_hint"] = *registration->identity->email;
    }
    if (tokens && !tokens->scopes.contains(std::string(kPlanScope))) items["prompt"] = "consent";
  }
  // std::map keeps the names in ascending order.
  return endpoint->withoutQuery() + "?" + encodeQuery({items.begin(), items.end()});
}

// --- access tokens ---

Task<std::string> ChatGPTSession::accessTokenHere() {
  sequence_.check();
  restore(/*allowUserInteraction=*/false);
  if (needsSave_) persist();
  co_await checkCancellation();
  if (!vault_ || !vault_->registration || !vault_->tokens) throw ChatGPTAuthError(Code::signInRequired);
  // Copies, because vault_ may be replaced or lose its tokens while this coroutine waits.
  const ClientRegistration registration = *vault_->registration;
  const TokenSet tokens = *vault_->tokens;
  if (!tokens.scopes.contains(std::string(kPlanScope))) throw ChatGPTAuthError(Code::planPermissionRequired);

  // With a margin of 60 s, a token with 61 s left is returned as it is, while one with exactly 60
  // s left goes on to the refresh checks.
  const WallTime now = actor_.wallNow();
  // Compared as instants, not as a difference: a damaged record far in the past would overflow one.
  // The caller's copy is the caller's to wipe.
  if (tokens.expiresAt > now + kRefreshMargin) co_return std::string(std::string_view(tokens.accessToken));
  // Too early to refresh: a token with 30 s left is still handed out, and an expired one ends in
  // refreshNotReady.
  if (tokens.earliestRefreshAt && *tokens.earliestRefreshAt > now) {
    if (tokens.expiresAt > now) co_return std::string(std::string_view(tokens.accessToken));
    throw ChatGPTAuthError(Code::refreshNotReady);
  }
  // Nothing to refresh with, so the tokens are dropped; the next call then reports signInRequired.
  if (!tokens.refreshToken) {
    vault_->tokens.reset();
    persist();
    throw ChatGPTAuthError(Code::refreshExpired);
  }

  const std::uint64_t generation = generation_;
  std::optional<RefreshFlight::Joined> flight = refresh_.running();
  if (!flight || refreshGeneration_ != generation) {
    // The refresh belongs to no caller: it records its own result, and a cancelled caller leaves it
    // running for the others. A flight of an older generation is simply replaced.
    refreshGeneration_ = generation;
    flight = refresh_.start(actor_, [&](RefreshFlight::ID id) {
      return runRefresh(shared_from_this(), id, generation, registration, tokens);
    });
  }

  const CancellationToken token = co_await currentCancellation();
  std::optional<RefreshOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await flight->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // The order decides what the caller sees: its own cancellation, then a sign-in or sign-out that
  // happened meanwhile, even if the refresh succeeded, and only then the refresh's own failure.
  if (failure && token.isCancelled()) throw CancelledError();
  if (generation_ != generation) throw ChatGPTAuthError(Code::cancelled);
  if (failure) std::rethrow_exception(failure);
  if (outcome->recordFailure) std::rethrow_exception(outcome->recordFailure);

  // Answer from the record as it now stands.
  if (needsSave_) persist();
  co_await checkCancellation();
  if (!vault_ || !vault_->tokens) throw ChatGPTAuthError(Code::signInRequired);
  // Checked again because the refreshed tokens may carry other scopes than the old ones.
  if (!vault_->tokens->scopes.contains(std::string(kPlanScope))) {
    throw ChatGPTAuthError(Code::planPermissionRequired);
  }
  co_return std::string(std::string_view(vault_->tokens->accessToken));
}

Task<ChatGPTSession::RefreshOutcome> ChatGPTSession::runRefresh(std::shared_ptr<ChatGPTSession> self,
                                                                RefreshFlight::ID id,
                                                                std::uint64_t generation,
                                                                ClientRegistration registration,
                                                                TokenSet tokens) {
  // Holds the session: a refresh once sent is recorded even when every caller is gone, since the
  // provider may have rotated the refresh token and the old one would be refused at the next start.
  std::optional<AuthorizedSession> refreshed;
  std::exception_ptr failure;
  try {
    // The client gets a copy, as recordRefresh() still needs the registration to compare
    // identities.
    ClientRegistration sent = registration;
    refreshed = co_await self->oauth_->refresh(std::move(sent), std::move(tokens));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return self->recordRefresh(id, generation, registration, std::move(refreshed), std::move(failure));
}

ChatGPTSession::RefreshOutcome ChatGPTSession::recordRefresh(RefreshFlight::ID id, std::uint64_t generation,
                                                             const ClientRegistration& registration,
                                                             std::optional<AuthorizedSession> refreshed,
                                                             std::exception_ptr failure) {
  sequence_.check();
  // Only the current flight of the present generation writes the record; a sign-in or sign-out that
  // completed meanwhile makes the result nobody's.
  const bool recording = refresh_.isCurrent(id) && generation == generation_;
  // Comes after `recording` is worked out, which asks whether this flight is current, and before
  // any return or throw, so that a failed refresh does not stay in place for later callers.
  refresh_.finish(id);

  if (failure) {
    // Other failures, such as a lost network, keep the tokens, so a later call can try the refresh
    // again.
    if (recording && vault_ && isAuthError(failure, Code::refreshExpired)) {
      vault_->tokens.reset();
      persist();  // its failure replaces the refresh's
    }
    std::rethrow_exception(failure);
  }

  RefreshOutcome outcome{std::move(*refreshed), nullptr};
  // The outcome is returned even when it is not recorded: signOutHere() may be waiting for its
  // refresh token in order to revoke it.
  if (!recording || !vault_) return outcome;
  // A registration without a stored identity is refused too, since there is nothing to match the
  // answer against.
  if (!registration.identity || !sameAccount(*registration.identity, outcome.session.identity)) {
    outcome.recordFailure = std::make_exception_ptr(ChatGPTAuthError(Code::accountMismatch));
    return outcome;
  }
  if (vault_->registration) {
    // Same person, but details such as the email may be newer.
    vault_->registration->identity = outcome.session.identity;
  } else {
    vault_->registration = ClientRegistration{registration.clientID, outcome.session.identity};
  }
  vault_->tokens.emplace(outcome.session.tokens);
  try {
    persist();
  } catch (...) {
    // The save stays outstanding: every caller retries it before answering, as does the next call.
  }
  return outcome;
}

// --- sign-out ---

Task<void> ChatGPTSession::signOutHere() {
  sequence_.check();
  restore(/*allowUserInteraction=*/false);
  // Raised before the first wait, so a refresh that ends during this sign-out cannot put tokens
  // back.
  ++generation_;
  cancelPendingLogin();

  // Copied for the revocation, since the tokens leave vault_ next. The registration stays in the
  // record and ties the next sign-in to the same account.
  const std::optional<ClientRegistration> keptRegistration = vault_->registration;
  const std::optional<TokenSet> keptTokens = vault_->tokens;
  // The running refresh is left to end on its own (it records nothing under the new generation).
  const std::optional<RefreshFlight::Joined> runningRefresh = refresh_.running();
  refresh_.forget();

  vault_->tokens.reset();
  std::exception_ptr persistFailure;
  try {
    persist();
  } catch (...) {
    // Kept for the end, so that a failed local write does not prevent the revocation.
    persistFailure = std::current_exception();
  }

  std::optional<SecretText> tokenToRevoke = keptTokens ? keptTokens->refreshToken : std::nullopt;
  bool unconfirmed = false;
  if (runningRefresh) {
    // Revoke the newest refresh token: the provider may have rotated it.
    try {
      const RefreshOutcome refreshed = co_await runningRefresh->wait();
      if (refreshed.session.tokens.refreshToken) tokenToRevoke = refreshed.session.tokens.refreshToken;
    } catch (const ChatGPTAuthError& error) {
      // An expired refresh leaves no newer token to look for, so the old one is simply tried
      // below. After any other failure a rotated token may exist that is not known here, and the
      // sign-out counts as unconfirmed even if the old one is revoked.
      if (error.code() != Code::refreshExpired) unconfirmed = true;
    } catch (...) {
      unconfirmed = true;
    }
  }
  if (tokenToRevoke && keptRegistration) {
    try {
      // The revocation wipes its copy when it ends.
      co_await oauth_->revoke(std::string(std::string_view(*tokenToRevoke)), keptRegistration->clientID);
    } catch (...) {
      unconfirmed = true;
    }
  }
  // The local failure takes precedence over an unconfirmed revocation; needsSave_ is still set
  // then, so the next account() or accessToken() repeats the write.
  if (persistFailure) std::rethrow_exception(persistFailure);
  if (unconfirmed) throw ChatGPTAuthError(Code::remoteRevocationUnconfirmed);
}

}  // namespace glossweave
