/*
 * Drives sign-in, key entry, restoring, disconnecting, translation routing and background
 * refreshes for the provider connections, all on the main executor. Each operation on a kind gets
 * a fresh identifier in `flights_`, and a task applies its result while that identifier still
 * matches and it has not been cancelled. The tasks are static coroutines that carry a weak token,
 * because they can outlive the coordinator and must test the token after a suspension or a
 * callback before using `self`. A successful connection replaces the identity, installs or removes
 * the runtime, cancels cooldowns, reports the change, activates the kind and then calls
 * `becameReady`, which starts the metadata refresh and the panel polling.
 */
#include "connections/provider_coordinator.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "auth/api_key_vault.h"
#include "base/async_value.h"
#include "base/cancellation.h"
#include "base/exception_as.h"
#include "base/secret_memory.h"
#include "base/unicode.h"
#include "connections/app_connection_error.h"

namespace glossweave {

namespace {

// Gives a plain lambda a finished task to return where the caller expects something to await.
Task<void> completed() {
  co_return;
}

// The usage refresh that runs beside a catalogue refresh; `done` tells the waiting refresh it ended.
Task<void> refreshBalanceBeside(std::shared_ptr<ProviderRuntime> runtime, bool force, AsyncValue<> done) {
  // The error is swallowed so that `done` completes on failure too; otherwise the catalogue
  // refresh waiting on it would never resume.
  try {
    co_await runtime->usage().refresh(UsageQuery::balance, force);
  } catch (...) {
  }
  done.complete();
}

// The shared pointer is taken by value so that the coroutine keeps the runtime alive until the
// refresh ends, even if the registry drops it meanwhile.
Task<void> refreshBalance(std::shared_ptr<ProviderRuntime> runtime) {
  co_await runtime->usage().refresh(UsageQuery::balance, false);
}

ProviderFailure authenticationFailure() {
  return ProviderFailure::plain(ProviderFailure::Kind::authentication);
}

// The email wins and the display name is the fallback, so an account yields a label even without
// an email.
std::optional<std::string> labelOf(const ChatGPTAccount& account) {
  return account.email ? account.email : std::optional<std::string>(account.displayName);
}

// Cancels and forgets the task kept under `key`, if any.
template <typename Tasks, typename Key>
void cancelTask(Tasks& tasks, const Key& key) {
  // Dropping a handle does not stop its task (`requestFinished` relies on that), so the cancel has
  // to come before the erase.
  auto found = tasks.find(key);
  if (found == tasks.end()) return;
  found->second.cancel();
  tasks.erase(found);
}

}  // namespace

// The connection store is held by reference and must outlive the coordinator. `preferences` may be
// null, and the openers may be empty; both are tested where they are used.
ProviderCoordinator::ProviderCoordinator(Executor& mainExecutor, ProviderConnectionStore& connections,
                                         ProviderRegistry& registry, std::shared_ptr<AppSession> session,
                                         std::shared_ptr<OpenRouterAuthorizing> authorization,
                                         ProviderVaultFactory vault, UserDefaults* preferences,
                                         OpenURLAction openURL)
    : executor_(mainExecutor),
      sequence_(mainExecutor),
      connections_(connections),
      registry_(registry),
      session_(std::move(session)),
      authorization_(std::move(authorization)),
      vault_(std::move(vault)),
      preferences_(preferences),
      openURL_(std::move(openURL)) {}

// Must run on the main executor. The cancelled tasks may still unwind later; they find their weak
// token expired and leave the members alone.
ProviderCoordinator::~ProviderCoordinator() {
  sequence_.check();
  panelTask_.cancel();
  for (auto& [kind, task] : operations_) task.cancel();
  for (auto& [kind, task] : metadataTasks_) task.cancel();
  for (auto& [route, task] : cooldownTasks_) task.cancel();
}

// The callback receives the connection identifier and a flag that is true when a sign-in or key
// gave an identity to a connection that had none. Restoring and disconnecting pass false.
void ProviderCoordinator::setOnConnectionChanged(ConnectionChanged callback) {
  sequence_.check();
  onConnectionChanged_ = std::move(callback);
  notifyObservers();
}

void ProviderCoordinator::setOnReady(Ready callback) {
  sequence_.check();
  onReady_ = std::move(callback);
  notifyObservers();
}

// Once set, this opener takes precedence over `openURL_` and, unlike it, can report that the page
// did not open.
void ProviderCoordinator::setPageOpener(OpenPageAction openPage) {
  sequence_.check();
  openPage_ = std::move(openPage);
}

void ProviderCoordinator::setOnAuthorizationChanged(AuthorizationChanged callback) {
  sequence_.check();
  onAuthorizationChanged_ = std::move(callback);
  notifyObservers();
}

// --- flight steps ---

bool ProviderCoordinator::accepts(ProviderKind kind, const Uuid& flight,
                                  const CancellationToken& cancellation) const {
  // Tests both, since either can happen alone: `shutdown` clears the flights, while a newer
  // attempt overwrites the entry. If connect runs twice, flight A is replaced by B and a late
  // answer for A no longer matches.
  if (cancellation.isCancelled()) return false;
  auto found = flights_.find(kind);
  return found != flights_.end() && found->second == flight;
}

// Does nothing for a superseded flight, so an old task that ends late cannot erase the handle of
// the newer one or clear its connecting flag.
void ProviderCoordinator::finish(ProviderKind kind, const Uuid& flight) {
  auto found = flights_.find(kind);
  if (found == flights_.end() || found->second != flight) return;
  operations_.erase(kind);
  flights_.erase(found);
  connections_.setConnecting(false, kind);
}

// Reports one state for all kinds together: true as long as at least one kind has a page sign-in
// under way.
void ProviderCoordinator::reportAuthorization() {
  if (onAuthorizationChanged_) onAuthorizationChanged_(!authorizationFlights_.empty());
}

// Reports even when the set did not change, so listeners must accept repeated values. Starting
// `connect` reports first the state without this kind and then true.
void ProviderCoordinator::setAuthorizationActive(ProviderKind kind, bool active) {
  if (active)
    authorizationFlights_.insert(kind);
  else
    authorizationFlights_.erase(kind);
  reportAuthorization();
}

// The intent tells whether this is still the latest choice. If the user starts connecting one
// provider and then selects another, the first one's intent is outdated when it finishes and the
// selected provider stays the default. `setDefaultProvider` alone stores nothing, hence the
// `persist`.
void ProviderCoordinator::activate(ProviderKind kind, const Uuid& intent) {
  if (activationIntent_ != intent || !connections_.connection(kind).hasEstablishedIdentity()) return;
  connections_.setDefaultProvider(kind);
  connections_.persist();
}

void ProviderCoordinator::openAuthorizationURL(const std::string& url, ProviderKind kind,
                                               const Uuid& flight) {
  // The address arrives through a posted call, so the attempt may have been replaced, cancelled or
  // finished in between. These tests keep a page from opening for an attempt that is over.
  auto found = flights_.find(kind);
  if (found == flights_.end() || found->second != flight) return;
  auto operation = operations_.find(kind);
  if (operation != operations_.end() && operation->second.isCancelled()) return;
  if (!connections_.connection(kind).isConnecting()) return;
  // Without a page opener the plain URL action is used, and no failure to open is reported back on
  // that path.
  if (!openPage_) {
    if (openURL_) openURL_(url);
    return;
  }
  ExecutorRef main = executor_.ref();
  WeakToken token = guard_.token();
  ProviderCoordinator* self = this;
  // The failure callback may be called more than once; the atomic exchange lets the first call
  // through and drops the rest.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  openPage_(url, [main, token, self, kind, flight, reported] {
    if (reported->exchange(true)) return;
    // The weak token is tested inside the posted call, on the main executor, because the
    // coordinator may be destroyed between the post and the run.
    main.post([token, self, kind, flight] {
      if (token) self->pageOpenFailed(kind, flight);
    });
  });
}

void ProviderCoordinator::pageOpenFailed(ProviderKind kind, const Uuid& flight) {
  sequence_.check();
  auto found = flights_.find(kind);
  if (found == flights_.end() || found->second != flight) return;
  ProviderConnection& connection = connections_.connection(kind);
  // Once the answer is being stored the page has done its part.
  if (!connection.isConnecting() || connection.isCommitting()) return;
  // The flight goes first, so that the cancelled task is no longer accepted and cannot replace the
  // browser error with its own. Its `finish` then does nothing either, which is why the connecting
  // and authorization states are cleared here.
  flights_.erase(kind);
  cancelOperation(kind);
  connections_.setConnecting(false, kind);
  setAuthorizationActive(kind, false);
  connection.setError(
      std::make_exception_ptr(AppConnectionError(AppConnectionError::Code::browserUnavailable)));
}

// A null `error` leaves an error already shown on the connection in place. The identifier and the
// stored record are not touched.
void ProviderCoordinator::markDisconnected(ProviderKind kind, std::exception_ptr error) {
  ProviderConnection& connection = connections_.connection(kind);
  connection.setPhase(ProviderConnectionPhase::disconnected);
  connection.setAuthorized(false);
  connection.setAccountLabel(std::nullopt);
  connection.setRequiresPlanNotice(false);
  if (error) connection.setError(std::move(error));
}

// An account that cannot use its plan has nothing to acknowledge. Without preferences no
// acknowledgement can be read, so a usable plan requires the notice.
bool ProviderCoordinator::requiresPlanNotice(const ChatGPTAccount& account) const {
  if (!account.canUsePlan) return false;
  return !(preferences_ && preferences_->boolean(ProviderConnectionStore::kPlanUsageAcknowledgedKey));
}

void ProviderCoordinator::cancelOperation(ProviderKind kind) {
  cancelTask(operations_, kind);
}

// Overwriting the entry is what invalidates the previous attempt: its own identifier no longer
// matches in `accepts` and `finish`.
Uuid ProviderCoordinator::newFlight(ProviderKind kind) {
  Uuid flight = Uuid::random();
  flights_[kind] = flight;
  return flight;
}

// A new intent also outdates attempts of other kinds, so the last one started becomes the default
// whatever order they finish in. The authorization state of a replaced page sign-in is cleared
// here; `connect` sets it again for its own page.
ProviderCoordinator::Attempt ProviderCoordinator::beginConnecting(ProviderKind kind) {
  activationIntent_ = Uuid::random();
  Uuid intent = activationIntent_;
  cancelOperation(kind);
  setAuthorizationActive(kind, false);
  Uuid flight = newFlight(kind);
  connections_.setConnecting(true, kind);
  return Attempt{flight, intent};
}

// Uses `selection` as the test: it throws what stops a translation, and then nothing is reported.
// The callback may destroy the coordinator, so callers test their token afterwards.
void ProviderCoordinator::reportReady(ProviderKind kind) {
  try {
    (void)connections_.selection(kind);
    if (onReady_) onReady_(connections_.connection(kind).id());
  } catch (const std::exception&) {
  }
}

// Null when the connection is not usable, even if a runtime is still installed. Callers must test
// the result.
std::shared_ptr<ProviderRuntime> ProviderCoordinator::usableRuntime(
    const ProviderConnection& connection) const {
  return connection.isUsable() ? registry_.runtime(connection.kind()) : nullptr;
}

OpenURLFunction ProviderCoordinator::pageOpener(ProviderKind kind, const Uuid& flight) {
  // Called by the accounts layer from any thread: hop to the main executor before looking at the flight.
  ExecutorRef main = executor_.ref();
  // The token is captured here but not looked at in the returned function, which may run on
  // another thread; the test waits for the posted call.
  WeakToken token = guard_.token();
  ProviderCoordinator* self = this;
  return [main, token, self, kind, flight](std::string url) -> Task<void> {
    main.post([token, self, kind, flight, url = std::move(url)] {
      if (token) self->openAuthorizationURL(url, kind, flight);
    });
    // The returned task is already done, so awaiting it says nothing about whether the page
    // opened. A failure comes back through `pageOpenFailed`.
    return completed();
  };
}

// --- restore ---

void ProviderCoordinator::restore() {
  // Gives every kind its own task and flight, so a slow or failing provider does not hold up the
  // others. A kind whose restoration is not allowed is marked disconnected without an error and
  // its stored key or session is not read.
  sequence_.check();
  for (ProviderKind kind : allCases<ProviderKind>()) {
    ProviderConnection& connection = connections_.connection(kind);
    if (!connection.restorationAllowed()) {
      markDisconnected(kind, nullptr);
      continue;
    }
    cancelOperation(kind);
    authorizationFlights_.erase(kind);
    reportAuthorization();
    Uuid flight = newFlight(kind);
    operations_[kind] = kind == ProviderKind::chatGPT
                            ? spawn(executor_, restoreChatGPTTask(guard_.token(), this, flight))
                            : spawn(executor_, restoreCloudTask(guard_.token(), this, kind, flight));
  }
}

// No account and no error means that nobody is signed in: the connection becomes disconnected
// without an error. An account that cannot use its plan still counts as connected, but not as
// authorized.
Task<void> ProviderCoordinator::restoreChatGPTTask(WeakToken token, ProviderCoordinator* self, Uuid flight) {
  const ProviderKind kind = ProviderKind::chatGPT;
  CancellationToken cancellation = co_await currentCancellation();
  if (!token) co_return;
  // A local copy of the pointer keeps the session alive across the await, when the coordinator
  // itself may go away.
  std::shared_ptr<AppSession> session = self->session_;
  std::optional<ChatGPTAccount> account;
  std::exception_ptr error;
  try {
    account = co_await session->account();
  } catch (...) {
    // The exception is kept instead of handled here, so that the token and the flight are checked
    // before it is shown on the connection.
    error = std::current_exception();
  }
  if (!token) co_return;
  self->sequence_.check();
  if (self->accepts(kind, flight, cancellation)) {
    if (error) {
      self->markDisconnected(kind, error);
    } else {
      ProviderConnection& connection = self->connections_.connection(kind);
      connection.setPhase(account ? ProviderConnectionPhase::connected
                                  : ProviderConnectionPhase::disconnected);
      connection.setAuthorized(account && account->canUsePlan);
      connection.setAccountLabel(account ? labelOf(*account) : std::nullopt);
      connection.setRequiresPlanNotice(account && self->requiresPlanNotice(*account));
      // Called without an account as well; `becameReady` tests for itself whether the connection
      // can be used. It can run a callback that destroys the coordinator, so the token is tested
      // again before `finish`.
      self->becameReady(kind);
      if (!token) co_return;
    }
  }
  self->finish(kind, flight);
}

Task<void> ProviderCoordinator::restoreCloudTask(WeakToken token, ProviderCoordinator* self,
                                                 ProviderKind kind, Uuid flight) {
  CancellationToken cancellation = co_await currentCancellation();
  if (!token) co_return;
  // The stored key is looked up by kind and connection identifier together, so it is found as long
  // as the connection keeps the identifier it was saved under.
  std::shared_ptr<ProviderKeyStorage> storage = self->vault_(kind, self->connections_.connection(kind).id());
  std::optional<std::string> key;
  std::exception_ptr error;
  try {
    key = co_await storage->load();
  } catch (...) {
    error = std::current_exception();
  }
  // Gives the wipe below a string to refer to when no key was loaded. Both strings are declared
  // before the wipe, so it runs while they still exist.
  std::string unused;
  const ScopedSecretWipe wipeKey(key ? *key : unused);
  if (!token) co_return;
  if (self->accepts(kind, flight, cancellation)) {
    if (error) {
      self->markDisconnected(kind, error);
    } else if (!key) {
      self->markDisconnected(kind, nullptr);
    } else {
      std::shared_ptr<ProviderRuntime> runtime;
      try {
        // Building the runtime can throw for a stored key; the connection is then disconnected
        // with that error and nothing is installed.
        runtime = self->registry_.candidate(kind, *key);
      } catch (...) {
        if (self->accepts(kind, flight, cancellation)) self->markDisconnected(kind, std::current_exception());
      }
      if (runtime) {
        // The runtime is installed before the identity is restored and the change reported, so a
        // listener that asks for a translation at once finds it in place.
        self->registry_.install(runtime, kind);
        // The key is not checked against the service here: a launch must not wait for the network.
        if (self->connections_.restoreCloudIdentity(kind, *key) && self->onConnectionChanged_)
          self->onConnectionChanged_(self->connections_.connection(kind).id(), false);
        if (!token) co_return;
        self->becameReady(kind);
        if (!token) co_return;
      }
    }
  }
  self->finish(kind, flight);
}

// --- connect ---

void ProviderCoordinator::connect(ProviderKind kind) {
  sequence_.check();
  ProviderConnection& connection = connections_.connection(kind);
  // Ollama Cloud has no page sign-in here and is connected through `connectKey`. An attempt
  // already under way does not block a new one, but a commit or a disconnect does.
  if (connection.isCommitting() || connection.isDisconnecting() || kind == ProviderKind::ollamaCloud) return;
  Attempt attempt = beginConnecting(kind);
  // Must follow `beginConnecting`, which has just switched the authorization state off for this
  // kind.
  setAuthorizationActive(kind, true);
  operations_[kind] =
      spawn(executor_, connectTask(guard_.token(), this, kind, attempt.flight, attempt.intent));
}

// ChatGPT signs in through the session, which keeps the credentials itself. The other kind obtains
// a key from its page and continues in `validateAndInstall`, the same path as a typed key. Either
// way a failure is shown only if the flight is still accepted.
Task<void> ProviderCoordinator::connectTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                            Uuid flight, Uuid intent) {
  CancellationToken cancellation = co_await currentCancellation();
  if (!token) co_return;
  OpenURLFunction opener = self->pageOpener(kind, flight);
  if (kind == ProviderKind::chatGPT) {
    std::shared_ptr<AppSession> session = self->session_;
    std::optional<ChatGPTAccount> account;
    std::exception_ptr error;
    try {
      account = co_await session->signIn(opener);
    } catch (...) {
      error = std::current_exception();
    }
    if (!token) co_return;
    self->sequence_.check();
    if (self->accepts(kind, flight, cancellation)) {
      if (error) {
        self->connections_.connection(kind).setError(error);
      } else {
        // Read before `replaceIdentity`, which establishes the new identity. A first sign-in
        // therefore reports true to the listener and a later one false.
        const bool hadIdentity = self->connections_.connection(kind).hasEstablishedIdentity();
        ConnectionID id = self->connections_.replaceIdentity(
            kind, labelOf(*account), account->canUsePlan, self->requiresPlanNotice(*account), std::nullopt);
        // Removes the runtime installed for the earlier account before listeners hear of the new
        // identity.
        self->registry_.remove(kind);
        self->cancelCooldowns(id);
        if (self->onConnectionChanged_) self->onConnectionChanged_(id, !hadIdentity);
        if (!token) co_return;
        // Activation comes before `becameReady`, which loads metadata only for the default
        // provider or the visible panel; the other way round, the newly chosen default could miss
        // its first refresh.
        self->activate(kind, intent);
        self->becameReady(kind);
        if (!token) co_return;
      }
    }
  } else {
    std::shared_ptr<OpenRouterAuthorizing> authorization = self->authorization_;
    std::optional<std::string> key;
    std::exception_ptr error;
    try {
      key = co_await authorization->authorize(opener);
    } catch (...) {
      error = std::current_exception();
    }
    // The exchanged key goes with this attempt however it ends (moved on to the install, or dropped).
    std::string none;
    const ScopedSecretWipe wipeKey(key ? *key : none);
    if (!token) co_return;
    self->sequence_.check();
    if (self->accepts(kind, flight, cancellation)) {
      if (error) {
        self->connections_.connection(kind).setError(error);
      } else {
        std::exception_ptr installError;
        try {
          co_await validateAndInstall(token, self, std::move(*key), kind, flight, intent, cancellation);
        } catch (...) {
          installError = std::current_exception();
        }
        if (!token) co_return;
        if (installError && self->accepts(kind, flight, cancellation))
          self->connections_.connection(kind).setError(installError);
      }
    }
  }
  // When the attempt was replaced or cancelled, whoever did so has already set the authorization
  // state, and clearing it here could hide a newer sign-in. The report can destroy the
  // coordinator, hence the token test before `finish`.
  if (self->accepts(kind, flight, cancellation)) self->setAuthorizationActive(kind, false);
  if (!token) co_return;
  self->finish(kind, flight);
}

// Reports failure by throwing: the error of the check or the save, or `CancelledError` when the
// attempt is over. Callers drop the latter because their own `accepts` test fails too.
Task<void> ProviderCoordinator::validateAndInstall(WeakToken token, ProviderCoordinator* self,
                                                   std::string key, ProviderKind kind, Uuid flight,
                                                   Uuid intent, CancellationToken cancellation) {
  // The coordinator's copy of the key goes when the attempt ends, however it ends; the runtime and the
  // vault keep their own.
  const ScopedSecretWipe wipeKey(key);
  // The candidate stays outside the registry until the key has been checked and saved, so a wrong
  // key leaves the current runtime and identity working.
  std::shared_ptr<ProviderRuntime> candidate = self->registry_.candidate(kind, key);
  co_await candidate->validate();
  if (!token || !self->accepts(kind, flight, cancellation)) throw CancelledError();

  // From here on `connect`, `connectKey`, `cancelConnection`, `disconnect` and `pageOpenFailed`
  // return without effect, so none of them interrupts the save and the identity change.
  self->connections_.setCommitting(true, kind);
  std::shared_ptr<ProviderKeyStorage> storage = self->vault_(kind, self->connections_.connection(kind).id());
  try {
    co_await storage->save(key);
  } catch (...) {
    // The flag must be cleared on failure too, or those operations would stay blocked. The
    // coordinator may be gone by now, hence the token test.
    if (token) self->connections_.setCommitting(false, kind);
    throw;
  }
  if (!token) throw CancelledError();
  if (!self->accepts(kind, flight, cancellation)) {
    // The saved key stays stored without an identity change.
    self->connections_.setCommitting(false, kind);
    throw CancelledError();
  }

  const std::string fingerprint = ProviderConnectionStore::fingerprint(key);
  ProviderConnection& connection = self->connections_.connection(kind);
  // The same key with a runtime installed changes nothing but the error: identity, runtime and
  // cooldowns stay and no change is reported. With no runtime installed, the same key still takes
  // the full path below.
  if (connection.credentialFingerprint() == fingerprint && self->registry_.runtime(kind)) {
    connection.setError(nullptr);
  } else {
    const bool hadIdentity = connection.hasEstablishedIdentity();
    ConnectionID id = self->connections_.replaceIdentity(kind, std::nullopt, true, false, fingerprint);
    self->registry_.install(candidate, kind);
    self->cancelCooldowns(id);
    if (self->onConnectionChanged_) self->onConnectionChanged_(id, !hadIdentity);
    if (!token) throw CancelledError();
  }
  // Same order as for ChatGPT: `becameReady` looks at the default provider, so the activation has
  // to come first.
  self->activate(kind, intent);
  self->becameReady(kind);
  if (!token) throw CancelledError();
  // Cleared before the clean-up below, so a slow key store does not keep the user from
  // disconnecting.
  self->connections_.setCommitting(false, kind);

  // Keys of this provider under another connection identifier belong to no recorded connection (the
  // one connection of the kind keeps its identifier for good): their record was lost, with a settings
  // file set aside for instance. Now that the user has connected again they can only be stale, so
  // they go. Nothing depends on it: a locked keyring or a failure leaves them for the next connection.
  try {
    co_await storage->removeOthers();
  } catch (...) {
  }
}

void ProviderCoordinator::connectKey(std::string_view text, ProviderKind kind) {
  sequence_.check();
  ProviderConnection& connection = connections_.connection(kind);
  // ChatGPT connects with an account and takes no key.
  if (kind == ProviderKind::chatGPT || connection.isCommitting() || connection.isDisconnecting()) return;
  std::string_view trimmed = unicode::trimWhitespaceAndNewlines(text);
  // The vault's strict key test runs here, before any request: a key that the vault would refuse to
  // store (control characters, inner spaces, non-ASCII, over its length) must never reach a service.
  if (trimmed.empty() || trimmed.size() > kMaximumTypedKeyBytes || !APIKeyVault::isValidKey(trimmed)) {
    // Returns before `beginConnecting`, so a rejected text leaves the current connection and an
    // attempt already running as they are.
    connection.setError(std::make_exception_ptr(AppConnectionError::invalidKey()));
    return;
  }
  // `trimmed` is a view into the caller's text, so the task is given its own string; it can run
  // after the caller's buffer is gone.
  Attempt attempt = beginConnecting(kind);
  operations_[kind] = spawn(
      executor_, keyTask(guard_.token(), this, kind, attempt.flight, std::string(trimmed), attempt.intent));
}

// No page is involved, so the authorization state is not touched. The result is shown and the
// flight finished here, since `validateAndInstall` does neither.
Task<void> ProviderCoordinator::keyTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                        Uuid flight, std::string key, Uuid intent) {
  CancellationToken cancellation = co_await currentCancellation();
  if (!token) co_return;
  std::exception_ptr error;
  try {
    co_await validateAndInstall(token, self, std::move(key), kind, flight, intent, cancellation);
  } catch (...) {
    error = std::current_exception();
  }
  if (!token) co_return;
  // A typed key the service refuses is the user's wrong key, not a connection to make again.
  if (const auto* failure = exceptionAs<ProviderFailure>(error);
      failure && failure->kind() == ProviderFailure::Kind::authentication)
    error = std::make_exception_ptr(AppConnectionError::invalidKey());
  if (error && self->accepts(kind, flight, cancellation)) self->connections_.connection(kind).setError(error);
  self->finish(kind, flight);
}

void ProviderCoordinator::cancelConnection(ProviderKind kind) {
  sequence_.check();
  ProviderConnection& connection = connections_.connection(kind);
  // A disconnect in flight is not a connection attempt: abandoning it would leave the connection
  // marked as disconnecting for good.
  if (connection.isCommitting() || connection.isDisconnecting()) return;
  // With the flight gone, the cancelled task's result is refused and its `finish` does nothing, so
  // the connecting flag has to be cleared here. No error is set, because the user asked for this.
  flights_.erase(kind);
  cancelOperation(kind);
  connections_.setConnecting(false, kind);
  setAuthorizationActive(kind, false);
}

// --- disconnect ---

void ProviderCoordinator::disconnect(ProviderKind kind) {
  sequence_.check();
  ProviderConnection& connection = connections_.connection(kind);
  if (connection.isCommitting() || connection.isDisconnecting()) return;
  // The running attempt is cancelled and its flight replaced before the identity changes, so a
  // late sign-in cannot bring the connection back.
  cancelOperation(kind);
  setAuthorizationActive(kind, false);
  Uuid flight = newFlight(kind);
  ConnectionID id = connections_.beginDisconnect(kind);
  // Runtime, cooldowns and metadata refresh go at once, without waiting for the sign-out or key
  // removal, so new translations find no runtime while that work is still running.
  registry_.remove(kind);
  cancelCooldowns(id);
  cancelTask(metadataTasks_, kind);
  // Taken before the callback, which may destroy the coordinator; the removal task is then not
  // started.
  WeakToken token = guard_.token();
  if (onConnectionChanged_) onConnectionChanged_(id, false);
  if (!token) return;
  operations_[kind] = spawn(executor_, disconnectTask(guard_.token(), this, kind, flight, id));
}

// Signs out of the session for ChatGPT and removes the stored key for the other kinds. An error
// goes to `finishDisconnect` rather than being thrown, so the disconnecting state is ended on
// failure as well.
Task<void> ProviderCoordinator::disconnectTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                               Uuid flight, ConnectionID connectionID) {
  CancellationToken cancellation = co_await currentCancellation();
  if (!token) co_return;
  std::exception_ptr error;
  if (kind == ProviderKind::chatGPT) {
    std::shared_ptr<AppSession> session = self->session_;
    try {
      co_await session->signOut();
    } catch (...) {
      error = std::current_exception();
    }
  } else {
    std::shared_ptr<ProviderKeyStorage> storage = self->vault_(kind, connectionID);
    try {
      co_await storage->remove();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (!token) co_return;
  self->sequence_.check();
  if (self->accepts(kind, flight, cancellation)) self->connections_.finishDisconnect(kind, error);
  self->finish(kind, flight);
}

// --- activation, plan notice, shutdown ---

void ProviderCoordinator::selectConnectedProvider(ProviderKind kind) {
  sequence_.check();
  if (!connections_.connection(kind).hasEstablishedIdentity()) return;
  // The new intent also stops a connection attempt still in flight from taking over as the default
  // when it succeeds later.
  activationIntent_ = Uuid::random();
  activate(kind, activationIntent_);
}

// `becameReady` runs again because the connection may have been waiting for this acknowledgement
// alone: it reports readiness if a selection can now be made, and refreshes the metadata.
void ProviderCoordinator::acknowledgePlanUsage() {
  sequence_.check();
  if (preferences_) preferences_->setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, true);
  connections_.acknowledgePlanUsage();
  becameReady(ProviderKind::chatGPT);
}

// Cancels the work without changing identities or stored keys. Clearing the flights makes results
// that still arrive unacceptable, and the authorization listener is told false even if no page was
// open.
void ProviderCoordinator::shutdown() {
  sequence_.check();
  panelTask_.cancel();
  panelTask_ = {};
  for (auto& [kind, task] : operations_) task.cancel();
  operations_.clear();
  flights_.clear();
  for (auto& [kind, task] : metadataTasks_) task.cancel();
  metadataTasks_.clear();
  for (auto& [route, task] : cooldownTasks_) task.cancel();
  cooldownTasks_.clear();
  authorizationFlights_.clear();
  if (onAuthorizationChanged_) onAuthorizationChanged_(false);
}

// --- translation routing ---

std::unique_ptr<TranslationStore> ProviderCoordinator::makeStore(const ConnectionID& connectionID) {
  // Ties the store to one connection identifier. Its functions look the connection up at each call
  // instead of holding a pointer to it, so they see the current runtime and selection, and they
  // stay callable after the coordinator is gone.
  sequence_.check();
  WeakToken token = guard_.token();
  ProviderCoordinator* self = this;
  TranslationStore::RepositoryResolver repository =
      [token, self, connectionID]() -> std::shared_ptr<TranslationRepository> {
    // A missing coordinator, connection or usable runtime is reported as an authentication
    // failure, so the store handles a single kind of error for all three.
    if (!token) throw authenticationFailure();
    ProviderConnection* connection = self->connections_.connection(connectionID);
    if (!connection) throw authenticationFailure();
    auto runtime = self->usableRuntime(*connection);
    if (!runtime) throw authenticationFailure();
    return runtime->repository();
  };
  TranslationStore::SelectionSource selection = [token, self, connectionID]() -> TranslationSelection {
    if (!token) throw authenticationFailure();
    ProviderConnection* connection = self->connections_.connection(connectionID);
    if (!connection) throw authenticationFailure();
    return self->connections_.selection(connection->kind());
  };
  // Without the coordinator no selection counts as current.
  TranslationStore::CurrentTest isCurrent = [token, self](const TranslationSelection& selection) {
    return token && self->connections_.isCurrent(selection);
  };
  TranslationStore::FinishedHandler finished = [token, self](const TranslationSelection& selection) {
    if (token) self->requestFinished(selection);
  };
  TranslationStore::FailedHandler failed = [token, self](const TranslationSelection& selection,
                                                         const ProviderFailure& failure) {
    if (token) self->requestFailed(selection, failure);
  };
  return std::make_unique<TranslationStore>(executor_, std::move(repository), std::move(selection),
                                            std::move(isCurrent), std::move(finished), std::move(failed));
}

void ProviderCoordinator::requestFinished(const TranslationSelection& selection) {
  ProviderConnection* connection = connections_.connection(selection.connectionID);
  // The epoch ties the request to the identity it ran under. A request that finishes after the
  // account or key was replaced must not trigger a refresh for the new one.
  if (!connection || connection->epoch() != selection.epoch) return;
  auto runtime = usableRuntime(*connection);
  if (!runtime) return;
  runtime->usage().markDirty();
  // Kept nowhere: the usage store limits how often the service is asked.
  spawn(executor_, refreshBalance(runtime));
}

void ProviderCoordinator::requestFailed(const TranslationSelection& selection,
                                        const ProviderFailure& failure) {
  // No time means that this failure places no restriction, so there is nothing to lift later.
  std::optional<WallTime> retryAt = connections_.recordInferenceFailure(failure, selection);
  if (!retryAt) return;
  // A limit on the whole connection has no model in its route, while a model limit is kept per
  // model. Limits on two models thus wait in two tasks, and a connection-wide limit in a third.
  RequestRoute route{selection.connectionID, selection.epoch,
                     failure.limitScope() == ProviderFailure::LimitScope::connection
                         ? std::nullopt
                         : std::optional<ModelReference>(selection.model.reference)};
  // A newer failure on the same route replaces the wait, so the restriction is lifted at the
  // latest time recorded and not at the earlier one.
  cancelTask(cooldownTasks_, route);
  cooldownTasks_[route] =
      spawn(executor_, cooldownTask(guard_.token(), this, *retryAt, selection, failure, route));
}

// Selection and failure are taken by value because the task outlives the request that reported
// them.
Task<void> ProviderCoordinator::cooldownTask(WeakToken token, ProviderCoordinator* self, WallTime retryAt,
                                             TranslationSelection selection, ProviderFailure failure,
                                             RequestRoute route) {
  // Sleeps in steps of at most a minute, so that a forward change of the wall clock lifts the
  // restriction within a minute. A cancelled sleep ends the task without effect.
  for (;;) {
    if (!token) co_return;
    // Read again after each sleep, from the store's own clock, so that waiting and recorded time
    // use the same source.
    const WallTime now = self->connections_.now();
    if (!(now < retryAt)) break;
    // With 150 seconds left and a step of one minute, the sleeps are 60, 60 and 30 seconds.
    Duration left = std::clamp<Duration>(retryAt - now, Duration::zero(), kCooldownStep);
    co_await sleepFor(left);
  }
  // The loop tested the token just before leaving and nothing suspended since, so `self` is still
  // valid.
  self->connections_.clearRetry(selection.connectionID, selection.epoch, selection.model.reference, failure);
  // A cancelled task ends in its sleep and does not get here, so it cannot erase the handle of the
  // task that replaced it.
  self->cooldownTasks_.erase(route);
}

// Matches on the connection alone, so routes of every epoch and of both scopes go. The routes are
// collected first because erasing while iterating would invalidate the iterator.
void ProviderCoordinator::cancelCooldowns(const ConnectionID& connectionID) {
  std::vector<RequestRoute> routes;
  for (const auto& [route, task] : cooldownTasks_)
    if (route.connectionID == connectionID) routes.push_back(route);
  for (const auto& route : routes) {
    auto found = cooldownTasks_.find(route);
    found->second.cancel();
    cooldownTasks_.erase(found);
  }
}

// --- readiness, metadata and polling ---

void ProviderCoordinator::becameReady(ProviderKind kind) {
  sequence_.check();
  ProviderConnection& connection = connections_.connection(kind);
  WeakToken token = guard_.token();
  // Comes before the tests below, so readiness is reported for any provider that can translate,
  // even one whose metadata is not refreshed now.
  reportReady(kind);
  if (!token) return;
  if (!connection.isUsable()) return;
  // Providers that are neither the default nor on screen are left alone, which avoids requests
  // nobody would see the result of.
  if (visiblePanel_ != kind && connections_.defaultProvider() != kind) return;
  // One refresh per kind: a running one is cancelled, since it may have started under the previous
  // identity.
  if (auto found = metadataTasks_.find(kind); found != metadataTasks_.end()) found->second.cancel();
  metadataTasks_[kind] = spawn(executor_, metadataTask(guard_.token(), this, kind));
  // The metadata task already refreshes, so the polling starts with a sleep.
  if (visiblePanel_ == kind && !panelTask_) startPanelPolling(kind, false);
}

Task<void> ProviderCoordinator::metadataTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind) {
  co_await refreshMetadataTask(token, self, kind, false);
}

// An ordinary function rather than a coroutine, so the executor check happens at the call. The
// token is passed along because the returned task can outlive the coordinator.
Task<void> ProviderCoordinator::refreshMetadata(ProviderKind kind, bool force) {
  sequence_.check();
  return refreshMetadataTask(guard_.token(), this, kind, force);
}

Task<void> ProviderCoordinator::refreshMetadataTask(WeakToken token, ProviderCoordinator* self,
                                                    ProviderKind kind, bool force) {
  if (!token) co_return;
  std::shared_ptr<ProviderRuntime> runtime = self->usableRuntime(self->connections_.connection(kind));
  if (!runtime) co_return;
  // Both are noted before the refresh suspends. The epoch shows afterwards whether the identity is
  // still the same, and the revision whether the catalogue really changed.
  const std::uint64_t epoch = self->connections_.connection(kind).epoch();
  const std::uint64_t revision = runtime->catalog().revision();

  AsyncValue<> usageDone;
  // Runs at the same time as the catalogue refresh, so the balance does not wait for the model
  // list. A failure there does not fail this task.
  TaskHandle<void> usage = spawn(self->executor_, refreshBalanceBeside(runtime, force, usageDone));
  try {
    co_await runtime->catalog().refresh(force);
  } catch (...) {
    // When the catalogue refresh throws or is cancelled nobody waits for the usage any longer, so
    // it is stopped as well.
    usage.cancel();
    throw;
  }
  // An expired token skips the update but not the wait below, which needs only local values and
  // the runtime held here.
  if (token) {
    ProviderConnection& connection = self->connections_.connection(kind);
    ProviderCatalogStore& catalog = runtime->catalog();
    // Only a catalogue of the same identity and the same installed runtime is applied.
    if (connection.epoch() == epoch && self->registry_.runtime(kind) == runtime && !catalog.errorMessage()) {
      // An unchanged revision normally leaves the models alone: if it is 4 before and after and a
      // model is selected, nothing is applied. Without a selected model a loaded catalogue is
      // applied anyway, so that one can be chosen from it.
      if (catalog.revision() != revision || (!connection.selectedModel() && catalog.hasLoaded()))
        self->connections_.applyCatalog(catalog.models(), kind);
      self->reportReady(kind);
    }
  }
  try {
    // The task ends after both refreshes, so whoever awaits it can take the balance as updated or
    // failed too.
    co_await usageDone.wait();
  } catch (...) {
    usage.cancel();
    throw;
  }
}

// `recent` chooses which usage query is sent. The refresh is not forced in either case.
Task<void> ProviderCoordinator::refreshUsage(ProviderKind kind, bool recent) {
  sequence_.check();
  return refreshUsageTask(guard_.token(), this, kind, recent);
}

Task<void> ProviderCoordinator::refreshUsageTask(WeakToken token, ProviderCoordinator* self,
                                                 ProviderKind kind, bool recent) {
  if (!token) co_return;
  std::shared_ptr<ProviderRuntime> runtime = self->usableRuntime(self->connections_.connection(kind));
  if (!runtime) co_return;
  co_await runtime->usage().refresh(recent ? UsageQuery::recent : UsageQuery::balance, false);
}

Duration ProviderCoordinator::pollInterval(ProviderKind kind) {
  return kind == ProviderKind::chatGPT ? Duration(kChatGPTPollInterval) : Duration(kCloudPollInterval);
}

void ProviderCoordinator::setVisiblePanel(std::optional<ProviderKind> kind) {
  sequence_.check();
  // Naming the same panel again keeps the running polling and its rhythm instead of refreshing at
  // once.
  if (kind == visiblePanel_) return;
  visiblePanel_ = kind;
  // A new generation ends a poll that is suspended in a refresh: it sees the difference when it
  // resumes and stops.
  panelGeneration_ = Uuid::random();
  panelTask_.cancel();
  panelTask_ = {};
  if (!kind) return;
  ProviderConnection& connection = connections_.connection(*kind);
  // For a connection that is not usable yet the task stays empty, and `becameReady` starts the
  // polling later.
  if (connection.isUsable()) startPanelPolling(*kind, true);
}

// Replaces any earlier polling, so at most one generation is current. Pass false for
// `refreshImmediately` when a refresh has just been started elsewhere.
void ProviderCoordinator::startPanelPolling(ProviderKind kind, bool refreshImmediately) {
  panelTask_.cancel();
  panelGeneration_ = Uuid::random();
  panelTask_ = spawn(executor_, pollingTask(guard_.token(), this, kind, panelGeneration_, refreshImmediately,
                                            pollInterval(kind)));
}

Task<void> ProviderCoordinator::pollingTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                            Uuid generation, bool refreshImmediately, Duration interval) {
  if (!token) co_return;
  // The first round follows `refreshImmediately` and the later ones refresh each time. With false
  // it merely checks that polling still applies and then sleeps one interval.
  bool continues = co_await pollPanel(token, self, kind, generation, refreshImmediately);
  while (continues) {
    co_await sleepFor(interval);
    if (!token) co_return;
    continues = co_await pollPanel(token, self, kind, generation, true);
  }
}

// Returns whether to go on polling. It stops when the coordinator is gone, the task is cancelled,
// the panel changed or the connection is no longer usable.
Task<bool> ProviderCoordinator::pollPanel(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                          Uuid generation, bool refresh) {
  CancellationToken cancellation = co_await currentCancellation();
  if (!token || cancellation.isCancelled() || self->panelGeneration_ != generation ||
      self->visiblePanel_ != kind)
    co_return false;
  if (refresh) co_await refreshMetadataTask(token, self, kind, false);
  // Tested again because the refresh suspends. The visible panel needs no second test, as each
  // change of it also renews the generation.
  if (!token || cancellation.isCancelled() || self->panelGeneration_ != generation) co_return false;
  ProviderConnection& connection = self->connections_.connection(kind);
  if (connection.isUsable()) co_return true;
  // Lets a later readiness start the polling again.
  self->panelTask_ = {};
  co_return false;
}

}  // namespace glossweave
