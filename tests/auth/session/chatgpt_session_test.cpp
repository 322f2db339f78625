// The ChatGPT account session against a loopback HTTPS identity provider: access tokens with one
// shared refresh, failed refreshes, sign-out, and the browser sign-in end to end with headless
// Chromium following the provider's redirect to the real loopback callback server.

#include <gtest/gtest.h>

#include <thread>

#include "auth/account_values.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/chatgpt_session.h"
#include "auth/keychain/gw_keychain.h"
#include "auth/oauth_security.h"
#include "base/manual_executor.h"
#include "base/threaded_executor.h"
#include "support/fake_identity_provider.h"
#include "support/headless_browser.h"
#include "support/required_part.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using Code = ChatGPTAuthError::Code;
using namespace std::chrono_literals;
using testing::FakeIdentityProvider;
using testing::HeadlessBrowser;

// Goes into the provider settings and comes back as the "resource" parameter of the authorization
// URL, where both the sign-in page test and the browser test look for it.
constexpr const char* kResource = "https://api.example/v1";
// Seeded records are registered under this id, and the browser test expects the provider to issue
// the same one at a first sign-in.
constexpr const char* kClientID = "client-issued-1";

// The keychain record in memory; called only on the session's executor.
class InMemoryCredentialStorage final : public CredentialStorage {
 public:
  // Empty means no record has been written yet. Tests edit it directly, before a session's first
  // operation or after a failed one, to put a session in front of a chosen record.
  std::optional<CredentialVault> stored;
  // Counts completed saves only: a save that throws changes neither this nor the stored record.
  int saves = 0;
  // While set, a save throws a keychain error carrying this status; resetting it lets the next
  // save through.
  std::optional<std::int32_t> failingSaveStatus;

  // The thread of the latest load or save, empty until the storage is first touched.
  std::optional<std::thread::id> lastThread;

  std::optional<CredentialVault> load(bool) override {
    lastThread = std::this_thread::get_id();
    return stored;
  }
  void save(const CredentialVault& vault) override {
    // Recorded before the possible throw, so a failing save still shows which thread it ran on.
    lastThread = std::this_thread::get_id();
    if (failingSaveStatus) throw ChatGPTAuthError::keychain(*failingSaveStatus);
    stored = vault;
    ++saves;
  }
};

// Rethrows to find out the type. An exception that is not a ChatGPTAuthError yields nullopt, so a
// test comparing the result with a Code fails normally instead of letting the exception escape.
// The pointer must not be null.
std::optional<Code> codeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ChatGPTAuthError& authError) {
    return authError.code();
  } catch (...) {
    return std::nullopt;
  }
}

// Each test gets its own provider, virtual clock, storage and session. Nothing progresses until a
// test drives the executor: run() and failureOf() do so for one task, while tests of overlapping
// calls spawn tasks and call pump() or runUntilIdle() themselves.
class ChatGPTSessionTest : public ::testing::Test {
 protected:
  // Starts the virtual clock at the real date. This runs after the members are built, so the
  // session already exists, but records are seeded later and their expiry counts from this time.
  void SetUp() override { executor.setWallTime(std::chrono::system_clock::now()); }

  // Runs ready work and waits for work from worker threads; moves virtual time only when nothing
  // else can happen (the revocation's pause).
  bool pump(const std::function<bool()>& done) { return testing::runUntilAdvancing(executor, done); }

  // Drives the executor until the task ends, then hands out its result; a failed task rethrows
  // here, into the test. EXPECT is used because the ASSERT macros return without a value and do
  // not compile in a function that returns one.
  template <typename T>
  T run(Task<T> task) {
    auto handle = spawn(executor, std::move(task));
    EXPECT_TRUE(pump([&] { return handle.isDone(); }));
    return handle.get();
  }

  // Like run(), but turns the failure into its code. Success and an exception of a foreign type
  // both give nullopt, so comparing with a specific code rejects both.
  template <typename T>
  std::optional<Code> failureOf(Task<T> task) {
    auto handle = spawn(executor, std::move(task));
    EXPECT_TRUE(pump([&] { return handle.isDone(); }));
    try {
      handle.get();
    } catch (...) {
      return codeOf(std::current_exception());
    }
    return std::nullopt;
  }

  // A signed-in record whose access token expires `expiresIn` from now; the provider accepts its
  // refresh token.
  void storeSignedInRecord(std::chrono::seconds expiresIn) {
    VerifiedIdentity identity{idp.issuer(), "user-1", "Test User", "test.user+tag@example.com"};
    TokenSet tokens;
    tokens.accessToken = "access-old";
    tokens.refreshToken = "refresh-seed";
    // Made for the same client, nonce and access token as the rest of the record, so that the
    // parts agree with each other.
    tokens.idToken = idp.makeIDToken(kClientID, "nonce-1", "access-old");
    tokens.expiresAt = executor.wallNow() + expiresIn;
    tokens.scopes = {"openid", "profile", "email", "offline_access", "chatgpt.tokens.use.direct"};
    tokens.identityNonce = "nonce-1";
    CredentialVault record;
    record.hostID = "urn:uuid:6f1f7a4e-8b1c-4d3e-9a2b-0c1d2e3f4a5b";
    record.registration = ClientRegistration{kClientID, identity};
    record.tokens = tokens;
    // Replaces the whole record without going through save(), so earlier edits to it are gone and
    // the save count stays as it was.
    storage->stored = record;
    idp.acceptRefreshToken("refresh-seed", kClientID);
  }

  // Declaration order matters from here on: settings and http read from the provider, and the
  // session needs the executor and all of the dependencies. Destruction runs in reverse, so the
  // fixture lets go of the session before the executor and the provider.
  FakeIdentityProvider idp;
  ManualExecutor executor;
  std::shared_ptr<InMemoryCredentialStorage> storage = std::make_shared<InMemoryCredentialStorage>();
  // The session builds its OAuth client from these, as the application's does.
  OpenIDProviderSettings settings{idp.issuer(), kResource};
  // Given the provider's own CA file so that its loopback HTTPS certificate can be verified.
  std::shared_ptr<AuthHTTPClient> http =
      std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{idp.caFile()});
  // Sessions created from this share one storage, so creating a second session stands for
  // restarting the program with the same keychain.
  ChatGPTSession::Dependencies dependencies() const {
    return {.provider = settings, .storage = storage, .http = http};
  }
  std::shared_ptr<ChatGPTSession> session = ChatGPTSession::create(executor, dependencies());
};

// Asking for the account or a token only reads: with no record present, neither call writes one.
TEST_F(ChatGPTSessionTest, NobodySignedInAtFirst) {
  EXPECT_EQ(run(session->account()), std::nullopt);
  EXPECT_EQ(failureOf(session->accessToken()), Code::signInRequired);
  EXPECT_EQ(storage->saves, 0);
}

TEST_F(ChatGPTSessionTest, AFreshTokenIsHandedOutWithoutARequest) {
  // One second above the refresh margin: with 61 s left the token is returned as it is, while the
  // test with 60 s left expects a refresh.
  storeSignedInRecord(61s);
  EXPECT_EQ(run(session->accessToken()), "access-old");
  EXPECT_EQ(idp.refreshRequests(), 0u);
  const auto account = run(session->account());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->displayName, "Test User");
  EXPECT_TRUE(account->canUsePlan);
}

TEST_F(ChatGPTSessionTest, OperationsRunOnTheSessionsOwnExecutorAndAnswerOnTheCallers) {
  storeSignedInRecord(3600s);
  // A real thread of its own, unlike the manual executor that the calling task runs on.
  ThreadedExecutor actor;
  auto onItsOwnThread = ChatGPTSession::create(actor, dependencies());
  std::optional<bool> answeredHere;
  // The session and the result pointer are parameters, not captures, so the coroutine frame holds
  // them itself across the suspension.
  auto caller = [](std::shared_ptr<ChatGPTSession> session,
                   std::optional<bool>* answeredHere) -> Task<std::string> {
    // The await crosses to the session's thread and back. The line after it then asks whether the
    // coroutine resumed on the executor it belongs to.
    auto token = co_await session->accessToken();
    *answeredHere = (co_await currentExecutor()).isCurrent();
    co_return token;
  };
  EXPECT_EQ(run(caller(onItsOwnThread, &answeredHere)), "access-old");
  EXPECT_EQ(answeredHere, true);
  ASSERT_TRUE(storage->lastThread);
  EXPECT_NE(*storage->lastThread, std::this_thread::get_id());  // the keyring is never read here
  // Dropped while its executor still exists, since the session's work runs there.
  onItsOwnThread.reset();
}

TEST_F(ChatGPTSessionTest, ThreeConcurrentCallersNearExpiryShareOneRefresh) {
  // Exactly 60 s left already counts as due for a refresh, although the token has not expired yet.
  storeSignedInRecord(60s);
  // Holding the answer keeps the refresh in flight until all three callers have joined it;
  // otherwise the first could finish before the others ask.
  idp.holdRefreshes();
  std::vector<TaskHandle<std::string>> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(spawn(executor, session->accessToken()));
  ASSERT_TRUE(pump([&] { return idp.refreshRequests() >= 1; }));
  executor.runUntilIdle();  // every caller is now waiting on the flight
  idp.releaseRefreshes();
  ASSERT_TRUE(pump([&] { return std::ranges::all_of(callers, [](auto& c) { return c.isDone(); }); }));

  for (auto& caller : callers) EXPECT_EQ(caller.get(), idp.currentAccessToken());
  EXPECT_EQ(idp.refreshRequests(), 1u);
  EXPECT_EQ(storage->saves, 1);  // the refresh wrote the record once, for every caller
  ASSERT_TRUE(storage->stored && storage->stored->tokens);
  EXPECT_EQ(storage->stored->tokens->refreshToken, SecretText(idp.currentRefreshToken()));
}

TEST_F(ChatGPTSessionTest, ARefreshIsSavedEvenWhenItsOnlyCallerWasCancelledAndTheSessionDropped) {
  // The provider rotates the refresh token: losing the answer would sign the user out at the next start.
  storeSignedInRecord(10s);
  idp.holdRefreshes();
  auto caller = spawn(executor, session->accessToken());
  ASSERT_TRUE(pump([&] { return idp.refreshRequests() >= 1; }));
  // Cancelling ends the caller's wait but not the refresh: the caller finishes while the provider
  // is still holding its answer.
  caller.cancel();
  ASSERT_TRUE(pump([&] { return caller.isDone(); }));
  EXPECT_THROW(caller.get(), CancelledError);
  session.reset();  // the program quits: nobody holds the session any more

  idp.releaseRefreshes();
  // With both the caller and the session handle gone, the save can only come from the refresh that
  // was already running.
  ASSERT_TRUE(pump([&] { return storage->saves == 1; }));
  ASSERT_TRUE(storage->stored && storage->stored->tokens);
  EXPECT_EQ(storage->stored->tokens->refreshToken, SecretText(idp.currentRefreshToken()));
  // Shows that the provider did rotate the token, so the equality above cannot be met by the old
  // record.
  EXPECT_NE(storage->stored->tokens->refreshToken, "refresh-seed");
  EXPECT_EQ(std::string_view(storage->stored->tokens->accessToken), idp.currentAccessToken());
}

TEST_F(ChatGPTSessionTest, AFailedRefreshFailsEveryWaitingCallerAndNeverHandsOutTheExpiredToken) {
  // Only invalid_grant ends the sign-in and removes the tokens. An outage (503) or a refused
  // client (401) reports its own code and keeps them, so a later call can try again.
  struct Case {
    FakeIdentityProvider::ScriptedFailure answer;
    Code expected;
    bool tokensRemoved;
  };
  const Case cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, Code::refreshExpired, true},
      {{503, "<html>down</html>"}, Code::serviceUnavailable, false},
      {{401, R"({"error":"invalid_client"})"}, Code::invalidClient, false},
  };
  // One identity provider serves every case; each case has a session and record of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    auto localStorage = std::make_shared<InMemoryCredentialStorage>();
    auto localSession =
        ChatGPTSession::create(executor, {.provider = settings, .storage = localStorage, .http = http});

    // Already expired: a caller that answered from the unchanged record would return it.
    const std::string seed = "refresh-seed-" + std::to_string(&c - cases);
    VerifiedIdentity identity{idp.issuer(), "user-1", "Test User", std::nullopt};
    TokenSet tokens{"access-expired",
                    SecretText(seed),
                    SecretText(idp.makeIDToken(kClientID, "n", "access-expired")),
                    executor.wallNow() - 5s,
                    std::nullopt,
                    {"openid", "chatgpt.tokens.use.direct"},
                    "n"};
    localStorage->stored = CredentialVault{1, "urn:uuid:6f1f7a4e-8b1c-4d3e-9a2b-0c1d2e3f4a5b",
                                           ClientRegistration{kClientID, identity}, tokens};
    // The seed is numbered by the case's position in the array, "refresh-seed-0" to
    // "refresh-seed-2", so what the provider did with one case's token cannot affect the next.
    idp.acceptRefreshToken(seed, kClientID);
    idp.failNextRefresh(c.answer);
    // The provider counts across all cases, so each one compares with the count at its start: if
    // the first case made one request, the second expects two in total.
    const std::size_t requestsBefore = idp.refreshRequests();

    std::vector<TaskHandle<std::string>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(spawn(executor, localSession->accessToken()));
    ASSERT_TRUE(pump([&] { return std::ranges::all_of(callers, [](auto& h) { return h.isDone(); }); }));
    for (auto& caller : callers) {
      // Stays empty if a token is returned, so that outcome fails the comparison below as well.
      std::optional<Code> failure;
      try {
        const auto token = caller.get();
        ADD_FAILURE() << "a caller got a token";
      } catch (...) {
        failure = codeOf(std::current_exception());
      }
      EXPECT_EQ(failure, c.expected);
    }
    // One request for three callers: a failed refresh is shared like a successful one, and no
    // waiting caller starts another.
    EXPECT_EQ(idp.refreshRequests(), requestsBefore + 1);
    EXPECT_EQ(!localStorage->stored->tokens, c.tokensRemoved);
    localSession.reset();
  }
}

// A provider whose refresh answers for another person, released by the test.
class MismatchingOAuth final : public OAuthServing {
 public:
  // refresh() suspends here until the test completes the gate, which gives the other callers time
  // to join.
  AsyncValue<void> gate;
  // Counted on entry, before the gate, so a second refresh would show even if it never got an
  // answer.
  int refreshes = 0;

  // This and exchange() are plain functions, not coroutines, so they throw at the call itself.
  // Only the refresh path is usable with this provider.
  Task<OIDCConfiguration> configuration() override { throw ChatGPTAuthError(Code::networkUnavailable); }
  Task<AuthorizedSession> exchange(std::string, std::string, std::string, std::string, std::string) override {
    throw ChatGPTAuthError(Code::networkUnavailable);
  }
  // Needs a registration with an identity, which it copies so that the issuer stays the same and
  // only the subject and the access token differ.
  Task<AuthorizedSession> refresh(ClientRegistration registration, TokenSet tokens) override {
    ++refreshes;
    co_await gate.wait();
    VerifiedIdentity other = *registration.identity;
    other.subject = "someone-else";
    tokens.accessToken = "access-of-someone-else";
    // From 5 s in the past this moves the expiry to 3595 s ahead. The new token would count as
    // fresh, so a refusal must come from the changed subject.
    tokens.expiresAt += 3600s;
    co_return AuthorizedSession{other, tokens};
  }
  Task<void> revoke(std::string, std::string) override { co_return; }
};

TEST_F(ChatGPTSessionTest, CallersThatJoinedARefreshThatNeverLandedFailLikeTheRecordingCaller) {
  storeSignedInRecord(-5s);
  auto mismatching = std::make_shared<MismatchingOAuth>();
  auto local =
      ChatGPTSession::create(executor, {.provider = settings, .storage = storage, .oauth = mismatching});
  std::vector<TaskHandle<std::string>> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(spawn(executor, local->accessToken()));
  // Lets all three callers reach the closed gate before it opens.
  executor.runUntilIdle();
  mismatching->gate.complete();
  executor.runUntilIdle();

  EXPECT_EQ(mismatching->refreshes, 1);
  for (auto& caller : callers) {
    ASSERT_TRUE(caller.isDone());
    std::optional<Code> failure;
    try {
      caller.get();
    } catch (...) {
      failure = codeOf(std::current_exception());
    }
    // The callers that merely waited must see the same error as the one that tried to record the
    // answer, not the old token and not a success.
    EXPECT_EQ(failure, Code::accountMismatch);
  }
  EXPECT_EQ(storage->stored->tokens->accessToken, "access-old");
  EXPECT_EQ(storage->saves, 0);
}

TEST_F(ChatGPTSessionTest, RefreshTimingRules) {
  // Earliest refresh ahead: the still-valid token is returned, an expired one is refused.
  storeSignedInRecord(30s);
  // With 30 s left a refresh is due, but it is not allowed for another 10 s. The token still
  // works, so it is handed out meanwhile.
  storage->stored->tokens->earliestRefreshAt = executor.wallNow() + 10s;
  EXPECT_EQ(run(session->accessToken()), "access-old");

  // A new session has loaded nothing yet, so it reads the record as edited below.
  auto expired = ChatGPTSession::create(executor, dependencies());
  storage->stored->tokens->expiresAt = executor.wallNow() - 5s;
  // Expired 5 s ago and not refreshable for 10 s: there is no token to give and no request may be
  // made, so the caller is told to wait.
  EXPECT_EQ(failureOf(expired->accessToken()), Code::refreshNotReady);
  EXPECT_EQ(idp.refreshRequests(), 0u);

  // Earliest refresh passed: the refresh proceeds as if there were none.
  auto pastEarliest = ChatGPTSession::create(executor, dependencies());
  storage->stored->tokens->earliestRefreshAt = executor.wallNow() - 1s;
  const std::string refreshed = run(pastEarliest->accessToken());
  EXPECT_EQ(refreshed, idp.currentAccessToken());
  EXPECT_EQ(idp.refreshRequests(), 1u);
  // The refresh above rotated the tokens, so the seed record is put back, again close enough to
  // expiry to need a refresh.
  storeSignedInRecord(30s);

  // No refresh token: the token set is dropped and saved, then nobody is signed in.
  auto withoutRefresh = ChatGPTSession::create(executor, dependencies());
  storage->stored->tokens->earliestRefreshAt.reset();
  storage->stored->tokens->refreshToken.reset();
  // The first call finds tokens it cannot renew and drops them; the second finds none, hence the
  // two different codes.
  EXPECT_EQ(failureOf(withoutRefresh->accessToken()), Code::refreshExpired);
  EXPECT_FALSE(storage->stored->tokens);
  EXPECT_EQ(failureOf(withoutRefresh->accessToken()), Code::signInRequired);
  EXPECT_EQ(run(withoutRefresh->account()), std::nullopt);
}

TEST_F(ChatGPTSessionTest, AnExpiryAtTheClocksEarliestInstantIsRefreshedNotOverflowed) {
  // A damaged record can hold any date the clock can: centuries before now it is simply expired.
  storeSignedInRecord(0s);
  // Subtracting even a small refresh margin from this value would leave the clock's range, so the
  // check must treat it as expired without that arithmetic.
  storage->stored->tokens->expiresAt = WallTime::min();
  const std::string token = run(session->accessToken());
  EXPECT_EQ(token, idp.currentAccessToken());
  EXPECT_EQ(idp.refreshRequests(), 1u);
}

TEST_F(ChatGPTSessionTest, WithoutThePlanScopeNoTokenIsHandedOut) {
  storeSignedInRecord(3600s);
  // The token itself is good for an hour, so the refusal can only come from the missing scope. The
  // account is still reported, marked as unable to use the plan.
  storage->stored->tokens->scopes.erase("chatgpt.tokens.use.direct");
  EXPECT_EQ(failureOf(session->accessToken()), Code::planPermissionRequired);
  EXPECT_FALSE(run(session->account())->canUsePlan);
}

TEST_F(ChatGPTSessionTest, TokensAndRecordsOfAnotherIssuerAreRefused) {
  // The provider names the public issuer in its ID tokens while the session trusts the loopback one:
  // the refreshed token is refused and the record keeps its tokens.
  storeSignedInRecord(10s);
  idp.setTokenIssuer(std::string(OpenIDProviderSettings::kPublicIssuer));
  EXPECT_EQ(failureOf(session->accessToken()), Code::invalidIdentity);
  // The request did go out; it is the answer that is refused, before anything is saved.
  EXPECT_EQ(idp.refreshRequests(), 1u);
  EXPECT_EQ(storage->stored->tokens->accessToken, "access-old");

  // A stored identity of the public issuer is no account of this provider.
  storage->stored->registration->identity->issuer = std::string(OpenIDProviderSettings::kPublicIssuer);
  // Every operation fails and leaves the item alone; each call reads the keychain again.
  auto restarted = ChatGPTSession::create(executor, dependencies());
  EXPECT_EQ(failureOf(restarted->account()), Code::storedDataInvalid);
  EXPECT_EQ(failureOf(restarted->accessToken()), Code::storedDataInvalid);
  EXPECT_EQ(failureOf(restarted->signOut()), Code::storedDataInvalid);
  EXPECT_EQ(storage->saves, 0);
  EXPECT_TRUE(idp.revocations().empty());
  // Repairing the record is enough for the same session to work again, because a failed load is
  // not remembered.
  storage->stored->registration->identity->issuer = idp.issuer();
  EXPECT_TRUE(run(restarted->account()));
}

TEST_F(ChatGPTSessionTest, AnOAuthClientOfAnotherProviderIsRefused) {
  auto publicClient = std::make_shared<OAuthClient>(http, OpenIDProviderSettings{});
  // The mismatch is caught while creating the session, so no session exists and no request is
  // made.
  EXPECT_THROW(
      ChatGPTSession::create(executor, {.provider = settings, .storage = storage, .oauth = publicClient}),
      std::invalid_argument);
  // A separate client object with equal settings is accepted: what has to match is the provider,
  // not the instance.
  auto sameClient = std::make_shared<OAuthClient>(http, settings);
  EXPECT_NO_THROW(
      ChatGPTSession::create(executor, {.provider = settings, .storage = storage, .oauth = sameClient}));
}

TEST_F(ChatGPTSessionTest, SignOutDuringARefreshCancelsItsCallersAndRevokesTheRotatedToken) {
  storeSignedInRecord(10s);
  idp.holdRefreshes();
  auto first = spawn(executor, session->accessToken());
  auto second = spawn(executor, session->accessToken());
  // Sign-out must start after the provider has received the refresh, or there would be no rotated
  // token to revoke.
  ASSERT_TRUE(pump([&] { return idp.refreshRequests() >= 1; }));
  auto signOut = spawn(executor, session->signOut());
  executor.runUntilIdle();
  idp.releaseRefreshes();
  ASSERT_TRUE(pump([&] { return first.isDone() && second.isDone() && signOut.isDone(); }));

  for (auto* caller : {&first, &second}) {
    std::optional<Code> failure;
    try {
      caller->get();
    } catch (...) {
      failure = codeOf(std::current_exception());
    }
    // Sign-out ends these calls with an error of the session's own, whereas a caller that cancels
    // its own task gets CancelledError.
    EXPECT_EQ(failure, Code::cancelled);
  }
  EXPECT_NO_THROW(signOut.get());
  const auto revocations = idp.revocations();
  ASSERT_EQ(revocations.size(), 1u);
  // The rotated token exists only once the held answer is released, so sign-out has to wait for
  // the refresh and revoke what it brought. Revoking the seed would leave the new token alive.
  EXPECT_EQ(revocations[0].at("token"), idp.currentRefreshToken());
  EXPECT_NE(revocations[0].at("token"), "refresh-seed");
  EXPECT_EQ(revocations[0].at("client_id"), kClientID);
  EXPECT_FALSE(storage->stored->tokens);
  EXPECT_TRUE(storage->stored->registration);  // the installation stays registered
}

TEST_F(ChatGPTSessionTest, SignOutWithoutConfirmationStillSignsOutLocally) {
  storeSignedInRecord(3600s);
  // Both attempts are refused. The pause between them passes in virtual time, which pump()
  // advances once nothing else can run.
  idp.scriptRevocationStatuses({503, 503});
  EXPECT_EQ(failureOf(session->signOut()), Code::remoteRevocationUnconfirmed);
  EXPECT_EQ(idp.revocations().size(), 2u);
  // The error concerns the provider only: locally the tokens are already gone, in the session and
  // in the record.
  EXPECT_EQ(failureOf(session->accessToken()), Code::signInRequired);
  EXPECT_FALSE(storage->stored->tokens);
}

TEST_F(ChatGPTSessionTest, SignOutOfANeverSignedInInstallationSavesTheRecord) {
  // There is no token to revoke, yet a record is written, which fixes the host id for later
  // sign-ins.
  run(session->signOut());
  EXPECT_TRUE(idp.revocations().empty());
  ASSERT_TRUE(storage->stored);
  EXPECT_TRUE(storage->stored->hostID.starts_with("urn:uuid:"));
}

TEST_F(ChatGPTSessionTest, AFailedSaveStaysOutstandingAndIsRetried) {
  storeSignedInRecord(3600s);
  storage->failingSaveStatus = GWStatusKeyringLocked;
  try {
    run(session->signOut());
    ADD_FAILURE() << "sign-out succeeded";
  } catch (const ChatGPTAuthError& error) {
    // Compares the whole error, built with the same status, and not just its code.
    EXPECT_EQ(error, ChatGPTAuthError::keychain(GWStatusKeyringLocked));
  }
  EXPECT_TRUE(storage->stored->tokens);  // the keychain still has the old record
  storage->failingSaveStatus.reset();
  // Reading the account carries out the outstanding save. The session reports nobody signed in,
  // and the old tokens now leave the keychain too.
  EXPECT_EQ(run(session->account()), std::nullopt);
  EXPECT_FALSE(storage->stored->tokens);
}

// --- the sign-in page ---

TEST(ChatGPTSignInPage, FirstSignInAndRegisteredVariants) {
  OIDCConfiguration configuration{"https://idp.example", "https://idp.example/oauth/authorize",
                                  "https://idp.example/t", "https://idp.example/r", "https://idp.example/k"};
  const std::string host = "urn:uuid:6f1f7a4e-8b1c-4d3e-9a2b-0c1d2e3f4a5b";
  const std::string redirect = "http://127.0.0.1:5000/auth/callback";

  const auto first = ChatGPTSession::authorizationURL(configuration, std::nullopt, std::nullopt, host, "S",
                                                      "N", "verifier", redirect, kResource);
  ASSERT_TRUE(first);
  // The parameters are in alphabetical order, so the whole URL can be compared as text. Spaces in
  // the scope become %20, while the colons and slashes of the redirect and the resource stay as
  // they are.
  EXPECT_EQ(*first,
            "https://idp.example/oauth/authorize?agent_name_hint=Glossweave&client_id=dynamic_agent_client"
            "&code_challenge=" +
                OAuthSecurity::challenge("verifier") + "&code_challenge_method=S256&ext_agent_host_id=" +
                host + "&nonce=N&redirect_uri=" + redirect + "&resource=" + kResource +
                "&response_type=code&scope=openid%20profile%20email%20offline_access%20resource.invoke"
                "%20chatgpt.tokens.use.direct&state=S");

  // Signed in without plan use, with an e-mail address that carries characters with query meaning.
  VerifiedIdentity identity{"https://idp.example", "sub", "Name", "a+b&c=d#e@example.com"};
  TokenSet tokens;
  tokens.idToken = "header.payload.signature";
  // Without the plan scope among the granted ones, the URL asks for consent again through
  // prompt=consent.
  tokens.scopes = {"openid"};
  const auto registered =
      ChatGPTSession::authorizationURL(configuration, ClientRegistration{"client-7", identity}, tokens, host,
                                       "S", "N", "verifier", redirect, kResource);
  ASSERT_TRUE(registered);
  const std::string query = registered->substr(registered->find('?') + 1);
  EXPECT_TRUE(query.starts_with("client_id=client-7&code_challenge="));
  // In the address "+" becomes %2B, "&" %26, "=" %3D and "#" %23, since each would otherwise
  // change how the query is read; "@" may stay.
  EXPECT_NE(
      query.find("&id_token_hint=header.payload.signature&login_hint=a%2Bb%26c%3Dd%23e@example.com&nonce=N"
                 "&prompt=consent&redirect_uri="),
      std::string::npos);
  EXPECT_EQ(query.find("agent_name_hint"), std::string::npos);

  // Signed out (registration with identity, no tokens): login hint only.
  const auto signedOut =
      ChatGPTSession::authorizationURL(configuration, ClientRegistration{"client-7", identity}, std::nullopt,
                                       host, "S", "N", "verifier", redirect, kResource);
  // Both the hint and the consent prompt depend on stored tokens, so they disappear together after
  // sign-out.
  EXPECT_EQ(signedOut->find("id_token_hint"), std::string::npos);
  EXPECT_EQ(signedOut->find("prompt"), std::string::npos);
  EXPECT_NE(signedOut->find("login_hint="), std::string::npos);
}

// --- end to end in a real browser ---

Task<void> openInBrowser(HeadlessBrowser* browser, std::string url) {
  browser->open(url);
  co_return;
}

TEST_F(ChatGPTSessionTest, SignsInThroughAHeadlessBrowserAndAgainAfterSigningOut) {
  GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());

  HeadlessBrowser firstBrowser;
  const auto account =
      run(session->signIn([&](std::string url) { return openInBrowser(&firstBrowser, url); }));
  firstBrowser.close();
  EXPECT_EQ(account.displayName, "Test User");
  EXPECT_EQ(account.email, "test.user+tag@example.com");
  EXPECT_TRUE(account.canUsePlan);

  const auto firstQuery = idp.lastAuthorizationQuery();
  ASSERT_TRUE(firstQuery);
  EXPECT_EQ(firstQuery->at("client_id"), "dynamic_agent_client");
  EXPECT_EQ(firstQuery->at("agent_name_hint"), "Glossweave");
  EXPECT_EQ(firstQuery->count("login_hint"), 0u);
  EXPECT_EQ(firstQuery->at("resource"), kResource);
  ASSERT_TRUE(storage->stored && storage->stored->registration);
  EXPECT_EQ(storage->stored->registration->clientID, kClientID);
  // The host id sent to the provider is the one kept in the record, so later sign-ins present the
  // same installation.
  EXPECT_EQ(firstQuery->at("ext_agent_host_id"), storage->stored->hostID);
  EXPECT_EQ(run(session->accessToken()), idp.currentAccessToken());

  // Signing out removes the tokens but keeps the registration, from which the second sign-in takes
  // its client id and login hint.
  run(session->signOut());
  EXPECT_EQ(run(session->account()), std::nullopt);

  HeadlessBrowser secondBrowser;
  const auto again =
      run(session->signIn([&](std::string url) { return openInBrowser(&secondBrowser, url); }));
  EXPECT_EQ(again, account);
  const auto secondQuery = idp.lastAuthorizationQuery();
  EXPECT_EQ(secondQuery->at("client_id"), kClientID);
  // The "+" of the address arrives as sent, not as a space.
  EXPECT_EQ(secondQuery->at("login_hint"), "test.user+tag@example.com");
  EXPECT_EQ(secondQuery->count("id_token_hint"), 0u);
  EXPECT_EQ(secondQuery->count("agent_name_hint"), 0u);
  // One exchange for each sign-in; no code was exchanged twice.
  EXPECT_EQ(idp.codeExchanges(), 2u);
}

TEST_F(ChatGPTSessionTest, ASignInWhoseIDTokenNamesThePublicIssuerIsRefused) {
  GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());
  idp.setTokenIssuer(std::string(OpenIDProviderSettings::kPublicIssuer));
  HeadlessBrowser browser;
  EXPECT_EQ(failureOf(session->signIn([&](std::string url) { return openInBrowser(&browser, url); })),
            Code::invalidIdentity);
  // The browser part succeeds and the code is exchanged; the refusal comes from checking the ID
  // token that the exchange returned.
  EXPECT_EQ(idp.codeExchanges(), 1u);
  EXPECT_EQ(run(session->account()), std::nullopt);
  ASSERT_TRUE(storage->stored);
  EXPECT_FALSE(storage->stored->tokens);
}

TEST_F(ChatGPTSessionTest, SigningInAsSomeoneElseOnARegisteredInstallationIsRefused) {
  GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());
  storeSignedInRecord(3600s);
  // The record belongs to "user-1", so the provider now signs in a different subject on the same
  // registration.
  idp.setAccount({.subject = "someone-else"});
  HeadlessBrowser browser;
  EXPECT_EQ(failureOf(session->signIn([&](std::string url) { return openInBrowser(&browser, url); })),
            Code::accountMismatch);
  // The refused sign-in leaves the earlier user's tokens in place.
  EXPECT_EQ(storage->stored->tokens->accessToken, "access-old");
}

TEST_F(ChatGPTSessionTest, ANewerSignInOrCancelSignInEndsTheRunningOne) {
  std::vector<std::string> opened;
  // Records the URL as soon as it is called and returns a task that does nothing. With no browser
  // ever following the URL, no callback arrives, and the sign-in keeps waiting until something
  // ends it.
  auto remember = [&](std::string url) -> Task<void> {
    opened.push_back(url);
    return []() -> Task<void> { co_return; }();
  };
  auto first = spawn(executor, session->signIn(remember));
  ASSERT_TRUE(pump([&] { return opened.size() == 1; }));
  auto second = spawn(executor, session->signIn(remember));
  // Starting the second sign-in is enough to end the first; nobody cancels the first directly.
  ASSERT_TRUE(pump([&] { return first.isDone() && opened.size() == 2; }));
  try {
    first.get();
    ADD_FAILURE() << "the replaced sign-in succeeded";
  } catch (const ChatGPTAuthError& error) {
    EXPECT_EQ(error.code(), Code::cancelled);
  }

  run(session->cancelSignIn());
  ASSERT_TRUE(pump([&] { return second.isDone(); }));
  EXPECT_THROW(second.get(), ChatGPTAuthError);
  // Neither sign-in received a code, so the provider was never asked for tokens.
  EXPECT_EQ(idp.codeExchanges(), 0u);
  // The record was written before the browser opened.
  ASSERT_TRUE(storage->stored);
  // The registration is stored only after a successful exchange, so an abandoned sign-in leaves a
  // record without one.
  EXPECT_FALSE(storage->stored->registration);
}

}  // namespace
}  // namespace glossweave
