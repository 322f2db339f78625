// The coordinator's connection operations on the manual executor: restore, browser sign-in, key entry,
// cancellation, disconnect, the activation intent and the callbacks, with flights superseded, cancelled
// and refused as stale.

#include <gtest/gtest.h>

#include <thread>

#include "auth/api_key_vault.h"
#include "base/cancellation.h"
#include "base/sequence_checker.h"
#include "connections/app_connection_error.h"
#include "connections/coordinator/coordinator_fixture.h"
#include "localization/l10n.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::CoordinatorTest;
using testing::Latch;

// An exception_ptr can only be inspected by rethrowing and catching it. A null pointer throws
// nothing and gives false, and so does an exception of another type, so false does not tell "no
// error" from "some other error".
bool isInvalidKey(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const AppConnectionError& connectionError) {
    return connectionError.code() == AppConnectionError::Code::invalidKey;
  } catch (...) {
  }
  return false;
}

// Gives no value both for a null pointer and for an exception that is not a ProviderFailure, so
// comparing the result with an expected kind fails in either case instead of letting the exception
// escape into the test.
std::optional<ProviderFailure::Kind> failureKind(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ProviderFailure& failure) {
    return failure.kind();
  } catch (...) {
  }
  return std::nullopt;
}

using ConnectionFlightsTest = CoordinatorTest;

// --- restore ---

TEST_F(ConnectionFlightsTest, RestoreFindsTheAccountAndTheStoredKeys) {
  const auto& router = connection(ProviderKind::openRouter);
  // Keys are filed under the pair of kind and connection id. The id is already there before
  // anything is connected, which is why it can be read from the store first.
  keychain.keys[{ProviderKind::openRouter, router.id().rawValue}] = "sk-router";
  // Queued before restore() and left unanswered, so the checks after the first run see the cloud
  // kinds settled while ChatGPT is still waiting.
  auto account = session->nextAccount();

  coordinator->restore();
  // Checked before the executor runs: restore() reports synchronously, and it reports false
  // because restoring is no browser authorisation.
  EXPECT_EQ(authorizationReports, (std::vector<bool>{false, false, false}));
  executor.runUntilIdle();
  // The cloud kinds are settled from the keychain; ChatGPT waits for its session.
  EXPECT_EQ(connection(ProviderKind::chatGPT).phase(), ProviderConnectionPhase::restoring);
  EXPECT_EQ(router.phase(), ProviderConnectionPhase::connected);
  EXPECT_EQ(router.credentialFingerprint(), ProviderConnectionStore::fingerprint("sk-router"));
  EXPECT_TRUE(registry->runtime(ProviderKind::openRouter));
  EXPECT_EQ(connection(ProviderKind::ollamaCloud).phase(), ProviderConnectionPhase::disconnected);
  // The flag in a Change tells whether the identity is new. A key found at launch is reported as a
  // change, but not as a new identity.
  EXPECT_EQ(connectionChanges, (std::vector<Change>{{router.id(), false}}));
  EXPECT_TRUE(candidateKeys == std::vector<std::string>{"sk-router"}) << "not checked against the service";

  // Has to be set before the account arrives. Without the acknowledgement the account would still
  // connect, but the connection would ask for the plan notice and no ready report would follow.
  defaults.setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, true);
  account.complete(ChatGPTAccount{"Display Name", std::nullopt, true});
  executor.runUntilIdle();
  const auto& chat = connection(ProviderKind::chatGPT);
  EXPECT_EQ(chat.phase(), ProviderConnectionPhase::connected);
  // The account carries no e-mail address, so the label falls back to the display name. When there
  // is an address, the label is the address.
  EXPECT_EQ(chat.accountLabel(), "Display Name");
  EXPECT_EQ(chat.epoch(), 0u) << "a restore does not change the identity";
  // The one entry is still OpenRouter's from the first half; restoring the ChatGPT account adds
  // none.
  EXPECT_EQ(connectionChanges.size(), 1u);
  // Ready at once, and again once the default provider's catalogue arrived.
  EXPECT_EQ(readies, (std::vector<ConnectionID>{chat.id(), chat.id()}));
  EXPECT_FALSE(coordinator->isOperationRunning(ProviderKind::chatGPT));
}

TEST_F(ConnectionFlightsTest, ASecondLaunchWithTheSameKeyReportsNoChangeAndAnotherKeyDoes) {
  // Copied as a string because relaunch replaces the store, and a reference into one of its
  // connections would not outlive that.
  const std::string id = connection(ProviderKind::ollamaCloud).id().rawValue;
  keychain.keys[{ProviderKind::ollamaCloud, id}] = "key-1";
  // No account for ChatGPT: its restore settles, and the changes counted below can only come from
  // the Ollama key.
  session->nextAccount().complete(std::nullopt);
  coordinator->restore();
  executor.runUntilIdle();
  ASSERT_EQ(connectionChanges.size(), 1u);

  // The next launch: a new store and coordinator over the same defaults.
  auto relaunch = [&](const std::string& key) {
    keychain.keys[{ProviderKind::ollamaCloud, id}] = key;
    // The coordinator is destroyed first so that none is alive while the store is replaced. The
    // defaults and the fake keychain stay, as they would between two launches.
    coordinator.reset();
    store = std::make_unique<ProviderConnectionStore>(executor, testing::testDescriptors(), &defaults);
    // Emptied on each relaunch, so the list holds only what the new coordinator reports.
    connectionChanges.clear();
    makeCoordinator();
    session->nextAccount().complete(std::nullopt);
    coordinator->restore();
    executor.runUntilIdle();
  };
  relaunch("key-1");
  EXPECT_TRUE(connectionChanges.empty());
  // A new store counts epochs from 0, and finding the same key again does not advance it.
  EXPECT_EQ(connection(ProviderKind::ollamaCloud).epoch(), 0u);
  relaunch("key-2 changed behind its back");
  EXPECT_EQ(connectionChanges, (std::vector<Change>{{ConnectionID{id}, false}}));
  // The changed key moves the epoch from 0 to 1, so it counts as another identity even though the
  // connection id is the same.
  EXPECT_EQ(connection(ProviderKind::ollamaCloud).epoch(), 1u);
}

TEST_F(ConnectionFlightsTest, RestoreFailuresLeaveTheConnectionDisconnectedWithTheError) {
  // Both cloud kinds fail on the keychain read and ChatGPT on its session, so the loop below meets
  // a failed restore for every kind.
  keychain.loadError = std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::permission));
  auto account = session->nextAccount();
  coordinator->restore();
  account.fail(std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::unavailable)));
  executor.runUntilIdle();
  for (ProviderKind kind : allCases<ProviderKind>()) {
    EXPECT_EQ(connection(kind).phase(), ProviderConnectionPhase::disconnected);
    EXPECT_TRUE(connection(kind).error());
    // A failed restore differs from a disconnect here: disconnecting withdraws the permission to
    // restore, a failure keeps it.
    EXPECT_TRUE(connection(kind).restorationAllowed()) << "the next launch tries again";
  }
  EXPECT_TRUE(readies.empty());
}

TEST_F(ConnectionFlightsTest, AnAccountThatCannotUseThePlanIsConnectedButNotReady) {
  // The last field says whether the account may use the plan. With false the phase still becomes
  // connected, so code that needs a usable provider must ask for the established identity and not
  // for the phase.
  session->nextAccount().complete(ChatGPTAccount{"Name", "free@example.com", false});
  coordinator->restore();
  executor.runUntilIdle();
  const auto& chat = connection(ProviderKind::chatGPT);
  EXPECT_EQ(chat.phase(), ProviderConnectionPhase::connected);
  EXPECT_FALSE(chat.isAuthorized());
  EXPECT_FALSE(chat.hasEstablishedIdentity());
  EXPECT_TRUE(readies.empty());
}

TEST_F(ConnectionFlightsTest, ThePlanNoticeIsRequiredUntilAcknowledged) {
  session->nextAccount().complete(ChatGPTAccount{"Name", "me@example.com", true});
  coordinator->restore();
  executor.runUntilIdle();
  EXPECT_TRUE(connection(ProviderKind::chatGPT).requiresPlanNotice());
  EXPECT_TRUE(readies.empty());
  // The executor is not run after this call, so the setting, the cleared notice and the single
  // ready report all have to come from the call itself.
  coordinator->acknowledgePlanUsage();
  EXPECT_TRUE(defaults.boolean(ProviderConnectionStore::kPlanUsageAcknowledgedKey));
  EXPECT_FALSE(connection(ProviderKind::chatGPT).requiresPlanNotice());
  EXPECT_EQ(readies.size(), 1u);
}

// --- browser sign-in ---

TEST_F(ConnectionFlightsTest, ASignInOpensThePageAndInstallsTheAccount) {
  defaults.setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, true);
  auto answer = session->nextSignIn();
  coordinator->connect(ProviderKind::chatGPT);
  EXPECT_TRUE(connection(ProviderKind::chatGPT).isConnecting());
  // Connecting first reports that no authorisation is running, which closes any earlier attempt,
  // and then that one is. Both reports are made before the executor runs.
  EXPECT_EQ(authorizationReports, (std::vector<bool>{false, true}));
  executor.runUntilIdle();
  EXPECT_EQ(openedPages, (std::vector<std::string>{session->page}));

  answer.complete(ChatGPTAccount{"Name", "me@example.com", true});
  executor.runUntilIdle();
  const auto& chat = connection(ProviderKind::chatGPT);
  EXPECT_TRUE(chat.hasEstablishedIdentity());
  EXPECT_EQ(chat.accountLabel(), "me@example.com");
  // Installing a new identity advances the epoch from 0 to 1, unlike a restore of the same
  // account.
  EXPECT_EQ(chat.epoch(), 1u);
  EXPECT_FALSE(chat.isConnecting());
  EXPECT_EQ(connectionChanges, (std::vector<Change>{{chat.id(), true}}));
  // Two reports for one sign-in, as after a restore: one on installation and one when the
  // catalogue has arrived.
  EXPECT_EQ(readies, (std::vector<ConnectionID>{chat.id(), chat.id()}));
  EXPECT_EQ(authorizationReports.back(), false);
  EXPECT_FALSE(coordinator->isAuthorizing());

  // A second sign-in over an established identity reports it as not new.
  signInChatGPT();
  // The flag depends on whether an identity was established before, not on whether the user went
  // through the browser again.
  EXPECT_EQ(connectionChanges.back(), (Change{chat.id(), false}));
}

// A page the browser could not show ends the attempt at once and says so; what the abandoned
// attempt brings later changes nothing.
TEST_F(ConnectionFlightsTest, APageTheBrowserCouldNotShowEndsTheAttempt) {
  defaults.setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, true);
  std::vector<std::string> pages;
  // The failure callback runs on another thread and is joined before the opener returns. It must
  // therefore hand its work to the executor without waiting for it: the test thread drives the
  // executor and is blocked in join(), so waiting would deadlock.
  coordinator->setPageOpener([&pages](const std::string& url, std::function<void()> failed) {
    pages.push_back(url);
    // The opener says so from the thread that watched it.
    std::thread(std::move(failed)).join();
  });
  // The two kinds that use the browser take different routes, a key exchange and a session
  // sign-in, and both have to end when the page cannot be shown.
  for (const ProviderKind kind : {ProviderKind::openRouter, ProviderKind::chatGPT}) {
    SCOPED_TRACE(rawValue(kind));
    // Only one of the two is assigned in each pass. They are kept in the loop body so that the
    // abandoned attempt can still be answered after it has ended.
    AsyncValue<std::string> key;
    AsyncValue<ChatGPTAccount> account;
    if (kind == ProviderKind::openRouter)
      key = authorization->next();
    else
      account = session->nextSignIn();
    // The opener is installed once and captures the list by reference, so it is emptied to count
    // this pass alone.
    pages.clear();
    coordinator->connect(kind);
    executor.runUntilIdle();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_FALSE(connection(kind).isConnecting()) << "the attempt does not wait for the browser";
    EXPECT_FALSE(coordinator->isAuthorizing());
    EXPECT_EQ(connection(kind).errorMessage(), L10n::string("connection.browser_unavailable"));
    // If the text were missing from the tables and the lookup gave back its own key, the
    // comparison above would still hold, with the same key on both sides. This line rules that
    // out.
    EXPECT_NE(connection(kind).errorMessage(), "connection.browser_unavailable") << "a text of the tables";
    if (kind == ProviderKind::openRouter)
      key.complete("sk-or-late");
    else
      account.complete(ChatGPTAccount{"Late", "late@example.com", true});
    executor.runUntilIdle();
    EXPECT_FALSE(connection(kind).hasEstablishedIdentity());
  }
}

TEST_F(ConnectionFlightsTest, ASupersededSignInAppliesNothingAndNeverOpensTheBrowser) {
  // The first sign-in waits in the browser when it is superseded.
  auto first = session->nextSignInIgnoringCancellation();
  // The first answer ignores cancellation, so this attempt can still deliver an account after it
  // has been replaced. That makes the check on the flight, and not the cancellation alone, decide
  // what is installed.
  coordinator->connect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  ASSERT_EQ(openedPages.size(), 1u);

  // The second is superseded before it asks for its page: only the third's page opens.
  auto second = session->nextSignIn();
  // The second answer is never completed, so the account installed at the end can only be the
  // third's.
  auto third = session->nextSignIn();
  authorizationReports.clear();
  coordinator->connect(ProviderKind::chatGPT);
  coordinator->connect(ProviderKind::chatGPT);
  // Each connect contributes the pair false, true: two calls give false, true, false, true. A
  // listener thus sees one attempt end before the next begins.
  EXPECT_EQ(authorizationReports, (std::vector<bool>{false, true, false, true}));
  executor.runUntilIdle();
  // One page from the first attempt and one from the third make two; a page for the second would
  // make three.
  EXPECT_EQ(openedPages.size(), 2u);

  // The first sign-in finishes anyway: its account is not installed.
  first.release(ChatGPTAccount{"Old", "old@example.com", true});
  // Waits until the held answer has really been handed over, and then lets the executor run what
  // follows from it. Checking earlier could pass merely because the old account had not arrived
  // yet.
  runUntil([&] { return first.delivered(); });
  executor.runUntilIdle();
  // No restore ran in this test: restoring is the phase the connection starts in. Installing the
  // old account would have moved it to connected.
  EXPECT_EQ(connection(ProviderKind::chatGPT).phase(), ProviderConnectionPhase::restoring);
  EXPECT_TRUE(connection(ProviderKind::chatGPT).isConnecting());
  EXPECT_TRUE(connectionChanges.empty());

  third.complete(ChatGPTAccount{"New", "new@example.com", true});
  executor.runUntilIdle();
  EXPECT_EQ(connection(ProviderKind::chatGPT).accountLabel(), "new@example.com");
  EXPECT_EQ(connectionChanges.size(), 1u);
}

TEST_F(ConnectionFlightsTest, ACancelledSignInEndsAtOnceAndItsLateSuccessInstallsNothing) {
  auto late = session->nextSignInIgnoringCancellation();
  coordinator->connect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  // The next three checks run before the executor does. Cancelling must clear the state itself and
  // may not wait for the abandoned task, which in this test does not react to cancellation.
  coordinator->cancelConnection(ProviderKind::chatGPT);
  EXPECT_FALSE(connection(ProviderKind::chatGPT).isConnecting());
  EXPECT_EQ(authorizationReports.back(), false);
  EXPECT_FALSE(coordinator->isOperationRunning(ProviderKind::chatGPT));

  late.release(ChatGPTAccount{"Name", "me@example.com", true});
  runUntil([&] { return late.delivered(); });
  executor.runUntilIdle();
  EXPECT_FALSE(connection(ProviderKind::chatGPT).hasEstablishedIdentity());
  EXPECT_TRUE(connectionChanges.empty());
  // Cancelling is the user's own choice, so neither the cancellation nor the late answer is
  // recorded as an error.
  EXPECT_FALSE(connection(ProviderKind::chatGPT).error());
}

TEST_F(ConnectionFlightsTest, AFailedSignInKeepsTheEarlierIdentity) {
  signInChatGPT();
  auto answer = session->nextSignIn();
  coordinator->connect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  answer.fail(std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::unavailable)));
  executor.runUntilIdle();
  // The error and the identity are separate state. A failed attempt records the first and leaves
  // the second alone, so a provider that worked before goes on working.
  EXPECT_TRUE(connection(ProviderKind::chatGPT).hasEstablishedIdentity());
  EXPECT_EQ(failureKind(connection(ProviderKind::chatGPT).error()), ProviderFailure::Kind::unavailable);
  EXPECT_FALSE(connection(ProviderKind::chatGPT).isConnecting());
}

// Each route accepts certain kinds only. A call for the wrong kind is dropped silently: it starts
// no operation, makes no report and sets no error.
TEST_F(ConnectionFlightsTest, OllamaHasNoBrowserConnectAndChatGPTNoKey) {
  coordinator->connect(ProviderKind::ollamaCloud);
  coordinator->connectKey("sk-typed", ProviderKind::chatGPT);
  EXPECT_FALSE(coordinator->isOperationRunning(ProviderKind::ollamaCloud));
  EXPECT_FALSE(coordinator->isOperationRunning(ProviderKind::chatGPT));
  EXPECT_TRUE(authorizationReports.empty());
  EXPECT_FALSE(connection(ProviderKind::chatGPT).error());
}

TEST_F(ConnectionFlightsTest, TheKeyExchangeValidatesAndInstallsTheKeyItObtained) {
  auto key = authorization->next();
  coordinator->connect(ProviderKind::openRouter);
  executor.runUntilIdle();
  EXPECT_EQ(openedPages.size(), 1u);
  // The exchange yields a key, not an account, so from here the result is kept like a typed key:
  // it is saved in the keychain under the connection's id.
  key.complete("sk-or-exchanged");
  executor.runUntilIdle();
  const auto& router = connection(ProviderKind::openRouter);
  EXPECT_TRUE(router.hasEstablishedIdentity());
  EXPECT_EQ(keychain.keys[std::make_pair(ProviderKind::openRouter, router.id().rawValue)], "sk-or-exchanged");
  EXPECT_EQ(store->defaultProvider(), ProviderKind::openRouter);
  EXPECT_FALSE(coordinator->isAuthorizing());
}

// --- typed keys ---

TEST_F(ConnectionFlightsTest, ATypedKeyIsCheckedByTheVaultBeforeAnyRequest) {
  // The literal with the control character is split in two because a hex escape takes in every hex
  // digit that follows: written as one, \x01def would be a single escape. The lengths sit at the
  // limit: 8193 is refused here, while 8192 is accepted at the end of the test.
  const std::vector<std::string> refused{
      "   \n\t ",
      "sk-or-v1-abc\x01"
      "def",                   // a control character inside
      "sk-or v1 abc",          // inner spaces
      "sk-or-v1-caf\xC3\xA9",  // beyond printable ASCII
      std::string(8193, 'k'),  // over the vault's length
      std::string(16385, 'k'),
  };
  for (const auto& key : refused) {
    // Cleared before each key so that the error checked below belongs to this key and not to the
    // previous one.
    connection(ProviderKind::openRouter).setError(nullptr);
    coordinator->connectKey(key, ProviderKind::openRouter);
    executor.runUntilIdle();
    // Only the first 20 characters go into the failure message, as some of these keys are
    // thousands of characters long.
    EXPECT_TRUE(isInvalidKey(connection(ProviderKind::openRouter).error())) << key.substr(0, 20);
    EXPECT_FALSE(connection(ProviderKind::openRouter).isConnecting());
  }
  // Nothing reached a back-end or the keychain.
  EXPECT_TRUE(candidateKeys.empty());
  EXPECT_EQ(keychain.saves, 0);

  // White space and line breaks around a good key are trimmed before it is used.
  coordinator->connectKey("\n  sk-or-v1-good\t\n", ProviderKind::openRouter);
  // The last refused key left an error. This is checked before the executor runs, so starting the
  // operation clears it, not its success.
  EXPECT_FALSE(connection(ProviderKind::openRouter).error()) << "starting clears the error";
  executor.runUntilIdle();
  EXPECT_EQ(candidateKeys, (std::vector<std::string>{"sk-or-v1-good"}));
  EXPECT_TRUE(connection(ProviderKind::openRouter).hasEstablishedIdentity());
  EXPECT_TRUE(APIKeyVault::isValidKey(std::string(8192, 'k')));
}

TEST_F(ConnectionFlightsTest, AValidatedKeyIsSavedInstalledAndMadeTheDefault) {
  enterKey(ProviderKind::ollamaCloud, "ollama-key");
  const auto& ollama = connection(ProviderKind::ollamaCloud);
  EXPECT_TRUE(ollama.hasEstablishedIdentity());
  EXPECT_EQ(ollama.epoch(), 1u);
  EXPECT_EQ(ollama.credentialFingerprint(), ProviderConnectionStore::fingerprint("ollama-key"));
  EXPECT_EQ(keychain.keys[std::make_pair(ProviderKind::ollamaCloud, ollama.id().rawValue)], "ollama-key");
  EXPECT_EQ(store->defaultProvider(), ProviderKind::ollamaCloud);
  EXPECT_EQ(connectionChanges, (std::vector<Change>{{ollama.id(), true}}));
  // Even without a browser one report is made, and it is false. There is never a true for a typed
  // key.
  EXPECT_TRUE(authorizationReports == std::vector<bool>{false}) << "a key entry is no browser authorisation";
  EXPECT_FALSE(ollama.isCommitting());

  // The same key again: no new identity and no change reported, but the error is cleared and the
  // provider is made the default and reported ready.
  store->setDefaultProvider(ProviderKind::chatGPT);
  cloudRepositories[ProviderKind::ollamaCloud]->setDefaultModels(
      CoordinatorTest::catalog({testing::kindModel(ProviderKind::ollamaCloud, "picked")}));
  store->setModel(testing::kindModel(ProviderKind::ollamaCloud, "picked"), ProviderKind::ollamaCloud);
  // Remembered to tell a runtime that was kept from one that was replaced; the epoch and the
  // change count would not show the difference.
  const auto runtime = registry->runtime(ProviderKind::ollamaCloud);
  connection(ProviderKind::ollamaCloud).setError(std::make_exception_ptr(std::runtime_error("old")));
  readies.clear();
  enterKey(ProviderKind::ollamaCloud, "ollama-key");
  // Still 1 after the second entry: the same key does not count as another identity, so nothing
  // that depends on the epoch is invalidated.
  EXPECT_EQ(ollama.epoch(), 1u);
  EXPECT_EQ(connectionChanges.size(), 1u);
  EXPECT_FALSE(ollama.error());
  EXPECT_EQ(registry->runtime(ProviderKind::ollamaCloud), runtime) << "the candidate is discarded";
  EXPECT_EQ(store->defaultProvider(), ProviderKind::ollamaCloud);
  EXPECT_FALSE(readies.empty());
}

TEST_F(ConnectionFlightsTest, AKeyTheServiceRefusesIsNeitherSavedNorInstalled) {
  AsyncValue<bool> verdict;
  // An entry holds either an answer the test completes or, as in the stale validation test, a
  // latch. This one is left open, so enterKey returns while the connection is still connecting.
  validations.push_back({verdict, std::nullopt});
  enterKey(ProviderKind::openRouter, "sk-refused");
  EXPECT_TRUE(connection(ProviderKind::openRouter).isConnecting());
  verdict.complete(false);
  executor.runUntilIdle();
  // Shown as the typed key's fault, not as a connection to make again.
  EXPECT_TRUE(isInvalidKey(connection(ProviderKind::openRouter).error()));
  EXPECT_FALSE(connection(ProviderKind::openRouter).isConnecting());
  EXPECT_EQ(keychain.saves, 0);
  EXPECT_FALSE(registry->runtime(ProviderKind::openRouter));

  // This time the key gets past validation and fails on the save. Saving comes before installing,
  // so a key that could not be stored never becomes the connection's identity.
  keychain.saveError = std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::permission));
  enterKey(ProviderKind::openRouter, "sk-unsaveable");
  EXPECT_EQ(failureKind(connection(ProviderKind::openRouter).error()), ProviderFailure::Kind::permission);
  // The flag has to fall on failure too. While it is set, cancelling, disconnecting and entering
  // another key are ignored, so a flag left behind would lock the connection.
  EXPECT_FALSE(connection(ProviderKind::openRouter).isCommitting());
  EXPECT_FALSE(connection(ProviderKind::openRouter).hasEstablishedIdentity());
}

TEST_F(ConnectionFlightsTest, AValidationThatEndsAfterItsFlightWasReplacedIsRefusedAsStale) {
  // A latch is used so that the service can still say yes after the disconnect. A cancelled answer
  // would never reach the commit, and the refusal would go untested.
  Latch<bool> slow;
  validations.push_back({std::nullopt, slow});
  enterKey(ProviderKind::openRouter, "sk-first");
  // A disconnect replaces the flight while the service is still answering.
  coordinator->disconnect(ProviderKind::openRouter);
  // The disconnect is finished before the answer is released, so a commit that went through now
  // would put back a key the user has just removed.
  executor.runUntilIdle();
  slow.release(true);
  runUntil([&] { return slow.delivered(); });
  executor.runUntilIdle();
  EXPECT_EQ(keychain.saves, 0) << "the stale commit was not refused";
  EXPECT_FALSE(registry->runtime(ProviderKind::openRouter));
  EXPECT_EQ(connection(ProviderKind::openRouter).phase(), ProviderConnectionPhase::disconnected);
  EXPECT_FALSE(connection(ProviderKind::openRouter).isCommitting());
}

TEST_F(ConnectionFlightsTest, CancellingWhileAValidatedKeyIsSavedIsIgnored) {
  Latch<bool> save;
  keychain.heldSave = save;
  enterKey(ProviderKind::openRouter, "sk-saving");
  // Waits for the moment at which validation is over and the keychain write is held. Before that
  // point the calls below would take effect.
  runUntil([&] { return connection(ProviderKind::openRouter).isCommitting(); });
  coordinator->cancelConnection(ProviderKind::openRouter);
  coordinator->disconnect(ProviderKind::openRouter);
  coordinator->connectKey("sk-other", ProviderKind::openRouter);
  // All three calls were dropped, so the first operation is still running. Once the write has
  // begun, abandoning it could leave a key in the keychain that no connection accounts for.
  EXPECT_TRUE(connection(ProviderKind::openRouter).isConnecting());
  save.release(true);
  runUntil([&] { return !connection(ProviderKind::openRouter).isCommitting(); });
  EXPECT_TRUE(connection(ProviderKind::openRouter).hasEstablishedIdentity());
  // The fingerprint is that of the first key, which shows that the other key neither replaced it
  // nor waited its turn.
  EXPECT_EQ(connection(ProviderKind::openRouter).credentialFingerprint(),
            ProviderConnectionStore::fingerprint("sk-saving"));
}

// --- activation intent ---

TEST_F(ConnectionFlightsTest, OnlyTheLatestUserActionMakesAProviderTheDefault) {
  signInChatGPT();
  enterKey(ProviderKind::ollamaCloud, "ollama-key");
  ASSERT_EQ(store->defaultProvider(), ProviderKind::ollamaCloud);

  AsyncValue<bool> verdict;
  validations.push_back({verdict, std::nullopt});
  enterKey(ProviderKind::openRouter, "sk-router");
  // The OpenRouter key was entered earlier but its verdict is still open. This choice replaces
  // that entry's claim to become the default, so the verdict below connects OpenRouter without
  // activating it.
  coordinator->selectConnectedProvider(ProviderKind::chatGPT);
  EXPECT_EQ(store->defaultProvider(), ProviderKind::chatGPT);
  verdict.complete(true);
  executor.runUntilIdle();
  EXPECT_TRUE(connection(ProviderKind::openRouter).hasEstablishedIdentity());
  EXPECT_EQ(store->defaultProvider(), ProviderKind::chatGPT) << "the later choice wins";

  // Only an established connection can be chosen, and a restore never changes the default.
  coordinator->disconnect(ProviderKind::ollamaCloud);
  // Ignored, because the provider was disconnected just before and has no established identity.
  coordinator->selectConnectedProvider(ProviderKind::ollamaCloud);
  EXPECT_EQ(store->defaultProvider(), ProviderKind::chatGPT);
  // Read back from the stored configuration, so the choice is also what the next launch will find
  // and not only the value in memory.
  EXPECT_EQ(
      json::Json::parse(*defaults.string(ProviderConnectionStore::kConfigurationKey))["defaultProvider"],
      "chatgpt");
}

TEST_F(ConnectionFlightsTest, ASignInWhoseAccountCannotUseThePlanNeverBecomesTheDefault) {
  enterKey(ProviderKind::ollamaCloud, "ollama-key");
  ASSERT_EQ(store->defaultProvider(), ProviderKind::ollamaCloud);

  // The latest user action, but the account gives no established identity.
  signInChatGPT({"No Plan", "noplan@example.com", false});
  EXPECT_EQ(connection(ProviderKind::chatGPT).phase(), ProviderConnectionPhase::connected);
  // This is what decides: the phase above is connected, but a provider becomes the default only
  // with an established identity.
  EXPECT_FALSE(connection(ProviderKind::chatGPT).hasEstablishedIdentity());
  EXPECT_EQ(store->defaultProvider(), ProviderKind::ollamaCloud);
  EXPECT_EQ(
      json::Json::parse(*defaults.string(ProviderConnectionStore::kConfigurationKey))["defaultProvider"],
      "ollama-cloud");
}

// --- disconnect ---

TEST_F(ConnectionFlightsTest, DisconnectReportsAtOnceThenDeletesTheKey) {
  enterKey(ProviderKind::openRouter, "sk-router");
  const ConnectionID id = connection(ProviderKind::openRouter).id();
  connectionChanges.clear();
  coordinator->disconnect(ProviderKind::openRouter);
  // Reported before the executor has run, while the key is still to be deleted. Listeners and the
  // registry thus drop the provider without waiting for the keychain.
  EXPECT_EQ(connectionChanges, (std::vector<Change>{{id, false}}));
  EXPECT_TRUE(connection(ProviderKind::openRouter).isDisconnecting());
  EXPECT_FALSE(registry->runtime(ProviderKind::openRouter));
  coordinator->connect(ProviderKind::openRouter);  // ignored while disconnecting
  // Cancelling must not stop the disconnect either: the key is still deleted once the executor
  // runs.
  coordinator->cancelConnection(ProviderKind::openRouter);
  EXPECT_FALSE(connection(ProviderKind::openRouter).isConnecting());
  executor.runUntilIdle();
  EXPECT_FALSE(connection(ProviderKind::openRouter).isDisconnecting());
  EXPECT_TRUE(keychain.keys.empty());
  // Withdrawn by the disconnect, so the next launch does not bring the connection back.
  EXPECT_FALSE(connection(ProviderKind::openRouter).restorationAllowed());
}

TEST_F(ConnectionFlightsTest, DisconnectEndsTheMetadataRefreshOfTheConnection) {
  // The catalogue answer is held, so the refresh that follows the key is still running.
  cloudCatalogGate.emplace();
  enterKey(ProviderKind::openRouter, "sk-router");
  ASSERT_EQ(store->defaultProvider(), ProviderKind::openRouter);
  // These conditions make sure that a refresh is really under way; otherwise the check after the
  // disconnect would hold without anything having been ended.
  ASSERT_TRUE(coordinator->hasMetadataTask(ProviderKind::openRouter));
  ASSERT_TRUE(registry->runtime(ProviderKind::openRouter)->catalog().isLoading());
  coordinator->disconnect(ProviderKind::openRouter);
  EXPECT_FALSE(coordinator->hasMetadataTask(ProviderKind::openRouter));
  // Opened only after the disconnect, so the late catalogue answer has to come through without its
  // runtime being registered any more.
  cloudCatalogGate->open();
  executor.runUntilIdle();
}

TEST_F(ConnectionFlightsTest, AFailedSignOutIsShownAndTheNextLaunchDoesNotRestore) {
  signInChatGPT();
  session->signOutError = std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::unavailable));
  coordinator->disconnect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  // The failed sign-out does not undo the disconnect: the connection is given up locally and the
  // error is shown beside it.
  EXPECT_EQ(connection(ProviderKind::chatGPT).phase(), ProviderConnectionPhase::disconnected);
  EXPECT_TRUE(connection(ProviderKind::chatGPT).error());

  coordinator.reset();
  store = std::make_unique<ProviderConnectionStore>(executor, testing::testDescriptors(), &defaults);
  makeCoordinator();
  coordinator->restore();
  // Neither an account is queued nor the executor run, so the restore has to settle this kind at
  // once, from the stored refusal, without starting an operation.
  EXPECT_EQ(connection(ProviderKind::chatGPT).phase(), ProviderConnectionPhase::disconnected);
  EXPECT_FALSE(coordinator->isOperationRunning(ProviderKind::chatGPT));
}

TEST_F(ConnectionFlightsTest, AConnectDuringTheRestoreCancelsTheRestore) {
  auto account = session->nextAccount();
  coordinator->restore();
  executor.runUntilIdle();
  auto signIn = session->nextSignIn();
  defaults.setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, true);
  coordinator->connect(ProviderKind::chatGPT);
  // The restore's answer arrives only after the connect has taken over. Were it applied, the phase
  // would be connected with the restored label.
  account.complete(ChatGPTAccount{"Restored", "restored@example.com", true});
  executor.runUntilIdle();
  EXPECT_EQ(connection(ProviderKind::chatGPT).phase(), ProviderConnectionPhase::restoring);
  signIn.complete(ChatGPTAccount{"Signed", "signed@example.com", true});
  executor.runUntilIdle();
  EXPECT_EQ(connection(ProviderKind::chatGPT).accountLabel(), "signed@example.com");
}

TEST_F(ConnectionFlightsTest, AConnectDuringACloudRestoreCancelsTheKeychainRead) {
  session->nextAccount().complete(std::nullopt);
  keychain.heldLoad.emplace();
  coordinator->restore();
  executor.runUntilIdle();
  ASSERT_EQ(connection(ProviderKind::openRouter).phase(), ProviderConnectionPhase::restoring);
  // Confirms that the restore alone cancels nothing, so the count below is due to the connect.
  ASSERT_EQ(keychain.cancelledLoads, 0);
  // The key exchange replaces the restoration: its keychain read is abandoned, not left to finish.
  auto exchanged = authorization->next();
  coordinator->connect(ProviderKind::openRouter);
  executor.runUntilIdle();
  // Exactly one: connecting OpenRouter abandons its own read and leaves the other cloud kind's
  // restoration alone.
  EXPECT_EQ(keychain.cancelledLoads, 1);
  EXPECT_TRUE(connection(ProviderKind::openRouter).isConnecting());
  // The abandoned read decides nothing: the connection is still being restored, as for ChatGPT.
  EXPECT_EQ(connection(ProviderKind::openRouter).phase(), ProviderConnectionPhase::restoring);
  // The exchange is never answered in this test, so it is ended here rather than left waiting when
  // the fixture is torn down.
  coordinator->cancelConnection(ProviderKind::openRouter);
  executor.runUntilIdle();
}

TEST_F(ConnectionFlightsTest, ShutdownReportsNoAuthorisationOnceAndStopsEverything) {
  coordinator->shutdown();
  // One report is made even though nothing was running, so a listener can rely on a final false.
  EXPECT_EQ(authorizationReports, (std::vector<bool>{false}));

  auto late = session->nextSignIn();
  coordinator->connect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  authorizationReports.clear();
  coordinator->shutdown();
  EXPECT_EQ(authorizationReports, (std::vector<bool>{false}));
  EXPECT_FALSE(coordinator->isOperationRunning(ProviderKind::chatGPT));
  // The answer comes after the shutdown and must find no operation to complete.
  late.complete(ChatGPTAccount{"Name", "me@example.com", true});
  executor.runUntilIdle();
  EXPECT_FALSE(connection(ProviderKind::chatGPT).hasEstablishedIdentity());
}

TEST_F(ConnectionFlightsTest, TasksOfADestroyedCoordinatorEndWithoutEffect) {
  auto late = session->nextSignInIgnoringCancellation();
  coordinator->connect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  // The sign-in is still in flight and ignores cancellation, so its task resumes when the
  // coordinator no longer exists and must not touch it. The store belongs to the fixture and lives
  // on, which allows the checks below.
  coordinator.reset();
  late.release(ChatGPTAccount{"Name", "me@example.com", true});
  runUntil([&] { return late.delivered(); });
  executor.runUntilIdle();
  EXPECT_FALSE(connection(ProviderKind::chatGPT).hasEstablishedIdentity());
  EXPECT_TRUE(connectionChanges.empty());
}

#ifndef NDEBUG
TEST_F(ConnectionFlightsTest, UseFromAnotherThreadIsCaughtAtOnce) {
  std::vector<std::string> misuses;
  // While in scope, the handler records the name of the function that was misused, so the test can
  // look at it afterwards.
  ScopedSequenceFailureHandler recorder(
      [&](const std::source_location& where) { misuses.emplace_back(where.function_name()); });
  // Serves as the counter-check: had this call been reported, its name would come first in the
  // list and the last expectation would fail.
  coordinator->setVisiblePanel(std::nullopt);  // on the coordinator's executor: fine
  std::thread other([&] { coordinator->cancelConnection(ProviderKind::chatGPT); });
  // The handler writes the list from the other thread. Joining before the list is read orders the
  // two accesses, so no lock is needed.
  other.join();
  ASSERT_FALSE(misuses.empty());
  EXPECT_NE(misuses[0].find("cancelConnection"), std::string::npos) << misuses[0];
}
#endif

}  // namespace
}  // namespace glossweave
