// What the coordinator does between connection changes: the translation stores it makes, the usage
// refresh after an attempt, rate-limit cooldowns, readiness, metadata refreshes and the polling of the
// provider page shown in settings, all on virtual clocks.

#include <gtest/gtest.h>

#include "connections/coordinator/coordinator_fixture.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorTest;
using testing::Gate;
using testing::kindModel;
using testing::ScriptedReply;
using testing::ScriptedTranslation;
using Kind = ProviderFailure::Kind;
using Scope = ProviderFailure::LimitScope;

// Adds a connected OpenRouter and a way to run one attempt. Failures are scripted on the router's
// repository, and time moves only when a test advances the executor.
class RoutingTest : public CoordinatorTest {
 protected:
  // OpenRouter connected with a key, billing the account, on the model "cloud-model".
  void connectRouter() {
    // The model is chosen before the key is entered, so that the catalogue which comes with the
    // key already finds a choice to confirm.
    store->setFreeOnly(false, ProviderKind::openRouter);
    store->setModel(kindModel(ProviderKind::openRouter, "cloud-model"), ProviderKind::openRouter);
    enterKey(ProviderKind::openRouter, "sk-router");
    // A failed ASSERT leaves only this helper, not the test that called it; router would then
    // still be null.
    ASSERT_TRUE(connection(ProviderKind::openRouter).selectedModel());
    // Stays on the back-end of the key just entered. After another enterKey() the map holds a new
    // repository, and router still counts the calls of the old one.
    router = cloudRepositories.at(ProviderKind::openRouter);
  }

  // The end of the limit is an absolute wall time, fixed when this is called and not when the
  // scripted failure is delivered. Called at 30 s with a delay of 120 s, it ends at 150 s.
  ProviderFailure limitIn(Duration delay, Scope scope = Scope::model, Kind kind = Kind::usageLimit) {
    return ProviderFailure(kind, executor.wallNow() + delay, std::nullopt, std::nullopt, scope);
  }

  // Runs one attempt on a new store of the connection and returns the store.
  std::unique_ptr<TranslationStore> translate(ProviderKind kind) {
    // The scripted translation must be queued before this runs. If it is paused at a gate, the
    // store comes back with its attempt still in flight.
    auto translation = coordinator->makeStore(connection(kind).id());
    translation->receiveSelection("Hello there", std::string("Deutsch"), true);
    executor.runUntilIdle();
    return translation;
  }

  std::shared_ptr<testing::ScriptedRepository> router;
};

// --- translation stores ---

TEST_F(RoutingTest, AStoreRunsOnTheConnectionsBackEndAndRefreshesItsUsageAfterwards) {
  connectRouter();
  router->enqueueTranslation(ScriptedTranslation().text("Hallo").succeed());
  // Counted after connecting, so that requests made on the way to a connection are left out of the
  // comparison.
  const int usageBefore = router->usageCalls(UsageQuery::balance);
  executor.advance(61s);  // past the usage store's minimum interval
  auto translation = translate(ProviderKind::openRouter);
  EXPECT_EQ(translation->translatedText(), "Hallo");
  EXPECT_EQ(router->translationCalls(), 1);
  EXPECT_EQ(router->usageCalls(UsageQuery::balance), usageBefore + 1);
}

TEST_F(RoutingTest, AStoreOfALostConnectionOrCoordinatorFailsWithAuthentication) {
  connectRouter();
  auto translation = coordinator->makeStore(connection(ProviderKind::openRouter).id());
  // The store was made while the connection was good; the loss has to be noticed when the attempt
  // starts, not when the store is made.
  coordinator->disconnect(ProviderKind::openRouter);
  executor.runUntilIdle();
  translation->receiveSelection("Hello there", std::string("Deutsch"), true);
  executor.runUntilIdle();
  ASSERT_TRUE(translation->providerFailure());
  EXPECT_EQ(translation->providerFailure()->kind(), Kind::authentication);

  auto orphan = coordinator->makeStore(connection(ProviderKind::chatGPT).id());
  // The store outlives the coordinator here, so its attempt has to end in an ordinary failure
  // without reaching for the destroyed object.
  coordinator.reset();
  orphan->receiveSelection("Hello there", std::string("Deutsch"), true);
  executor.runUntilIdle();
  ASSERT_TRUE(orphan->providerFailure());
  EXPECT_EQ(orphan->providerFailure()->kind(), Kind::authentication);
  // Covers both stores: neither attempt got as far as the back-end.
  EXPECT_EQ(router->translationCalls(), 0);
}

TEST_F(RoutingTest, AnAttemptOverlappingAnIdentityChangeUpdatesNothing) {
  connectRouter();
  Gate gate;
  router->enqueueTranslation(ScriptedTranslation().pause(gate).text("stale").succeed());
  // Moves past the minimum interval between usage requests, so that a missing refresh at the end
  // can only be due to the changed identity and not to throttling.
  executor.advance(61s);
  auto translation = translate(ProviderKind::openRouter);
  enterKey(ProviderKind::openRouter, "sk-router-2");  // a new identity while the attempt runs
  // Taken after the second key and before the gate opens, so only what the old attempt causes on
  // its own back-end can change the count.
  const int usage = router->usageCalls(UsageQuery::balance);
  gate.open();
  executor.runUntilIdle();
  EXPECT_EQ(translation->translatedText(), "");
  EXPECT_EQ(router->usageCalls(UsageQuery::balance), usage) << "no usage refresh for an older identity";
}

// --- cooldowns ---

TEST_F(RoutingTest, ANinetySecondLimitIsServedAsSixtyThenThirtySeconds) {
  connectRouter();
  router->enqueueTranslation(ScriptedTranslation().fail(limitIn(90s)));
  auto translation = translate(ProviderKind::openRouter);
  const auto& connectionState = connection(ProviderKind::openRouter);
  ASSERT_EQ(connectionState.modelRestrictions().size(), 1u);
  EXPECT_EQ(coordinator->cooldownCount(), 1u);
  // One wait lasts at most a minute: of 90 s the first takes min(90, 60) = 60, and the second
  // takes the 30 left.
  EXPECT_EQ(executor.nextTimerDelay(), Duration(60s));

  executor.advance(60s);
  // Waking is not lifting: after 60 s the limit has 30 s to go, so the restriction stays and only
  // the timer is set again.
  EXPECT_EQ(connectionState.modelRestrictions().size(), 1u);
  EXPECT_EQ(executor.nextTimerDelay(), Duration(30s));
  executor.advance(30s);
  EXPECT_TRUE(connectionState.modelRestrictions().empty());
  EXPECT_EQ(coordinator->cooldownCount(), 0u);
  EXPECT_NO_THROW(store->selection(ProviderKind::openRouter));
}

// Counted from the first failure, the first limit ends at 90 s and the second, made at 30 s for
// 120 s, at 150 s. The test looks at both moments to tell which cooldown is in force.
TEST_F(RoutingTest, ASecondLimitOnTheSameRouteReplacesTheCooldown) {
  connectRouter();
  router->enqueueTranslation(ScriptedTranslation().fail(limitIn(90s)));
  auto first = translate(ProviderKind::openRouter);
  executor.advance(30s);
  // The restriction has not lifted yet, so the next attempt is refused before it reaches the service;
  // a second failure of the service arrives on another store made a moment earlier.
  const auto second = limitIn(120s);
  router->enqueueTranslation(ScriptedTranslation().fail(second));
  // Lifting the restriction by hand lets the next attempt through but leaves the first cooldown
  // running, which is the state in which the second limit has to replace it.
  connection(ProviderKind::openRouter)
      .removeModelRestriction(kindModel(ProviderKind::openRouter, "cloud-model").reference);
  auto other = translate(ProviderKind::openRouter);
  EXPECT_EQ(coordinator->cooldownCount(), 1u);
  executor.advance(60s);  // the first cooldown's time has passed: it was cancelled and lifts nothing
  // Now at 90 s. Comparing the whole failure, with its retry time, shows that the second limit is
  // the one still held.
  EXPECT_EQ(connection(ProviderKind::openRouter).retryFailure(), second);
  executor.advance(60s);
  EXPECT_FALSE(connection(ProviderKind::openRouter).retryFailure());
  EXPECT_EQ(coordinator->cooldownCount(), 0u);
}

TEST_F(RoutingTest, AConnectionWideLimitHasItsOwnRouteAndOtherFailuresNone) {
  connectRouter();
  router->enqueueTranslation(ScriptedTranslation().fail(limitIn(45s, Scope::connection, Kind::requestLimit)));
  auto first = translate(ProviderKind::openRouter);
  EXPECT_TRUE(connection(ProviderKind::openRouter).connectionRestriction());
  EXPECT_EQ(coordinator->cooldownCount(), 1u);
  executor.advance(45s);
  EXPECT_FALSE(connection(ProviderKind::openRouter).connectionRestriction());

  // An authentication failure carries no time at which to try again, so there is nothing to wait
  // for. It does not restrict the route either: the third attempt below still reaches the service.
  router->enqueueTranslation(ScriptedTranslation().fail(ProviderFailure::plain(Kind::authentication)));
  auto second = translate(ProviderKind::openRouter);
  EXPECT_EQ(coordinator->cooldownCount(), 0u);

  router->enqueueTranslation(ScriptedTranslation().fail(limitIn(10min)));
  auto third = translate(ProviderKind::openRouter);
  EXPECT_EQ(coordinator->cooldownCount(), 1u);
  coordinator->disconnect(ProviderKind::openRouter);
  // Read without running the executor in between, so the cancellation has to happen within
  // disconnect() itself.
  EXPECT_EQ(coordinator->cooldownCount(), 0u) << "a disconnect cancels the cooldowns";
}

TEST_F(RoutingTest, AConnectionWideLimitIsNeverKeyedByTheModel) {
  connectRouter();
  // Two attempts on the same model are under way when the service limits the whole connection for
  // 45 s and then the model for ten minutes.
  Gate connectionWide;
  // Separate gates fix the order of the two failures: first the connection's limit, then the
  // model's.
  Gate modelOnly;
  router->enqueueTranslation(
      ScriptedTranslation().pause(connectionWide).fail(limitIn(45s, Scope::connection, Kind::requestLimit)));
  router->enqueueTranslation(ScriptedTranslation().pause(modelOnly).fail(limitIn(10min)));
  // Both attempts must be under way before either fails, since a restriction already in place
  // would refuse the second before it reached the service.
  auto first = translate(ProviderKind::openRouter);
  auto second = translate(ProviderKind::openRouter);
  connectionWide.open();
  executor.runUntilIdle();
  modelOnly.open();
  executor.runUntilIdle();
  const auto& state = connection(ProviderKind::openRouter);
  ASSERT_TRUE(state.connectionRestriction());
  ASSERT_EQ(state.modelRestrictions().size(), 1u);
  EXPECT_EQ(coordinator->cooldownCount(), 2u) << "the model's limit replaced the connection's cooldown";

  // Only the connection's 45 s are over; the model's limit runs to 600 s. The later step of ten
  // minutes ends at 645 s, past that limit.
  executor.advance(45s);
  EXPECT_FALSE(state.connectionRestriction());
  EXPECT_EQ(state.modelRestrictions().size(), 1u);
  EXPECT_EQ(coordinator->cooldownCount(), 1u);
  executor.advance(10min);
  EXPECT_TRUE(state.modelRestrictions().empty());
  EXPECT_EQ(coordinator->cooldownCount(), 0u);
}

// The wait is cut into pieces of at most a minute because a timer does not notice a changed wall
// clock. Here the limit has an hour to go and the clock jumps two, so the wake-up after 60 s finds
// it already over.
TEST_F(RoutingTest, TheCooldownNoticesAForwardClockChangeWithinAMinute) {
  connectRouter();
  router->enqueueTranslation(ScriptedTranslation().fail(limitIn(1h)));
  auto translation = translate(ProviderKind::openRouter);
  executor.setWallTime(executor.wallNow() + 2h);
  executor.advance(60s);
  EXPECT_TRUE(connection(ProviderKind::openRouter).modelRestrictions().empty());
}

// --- readiness and metadata ---

TEST_F(RoutingTest, ACatalogueThatArrivesAfterANewSignInIsNotApplied) {
  signInChatGPT();
  ASSERT_TRUE(connection(ProviderKind::chatGPT).selectedModel());
  // Two catalogues are held separately: this one was asked for by the first identity, the one
  // behind the fresh gate by the second. Opening this one first delivers the old answer while the
  // new one is still awaited.
  Gate stale;
  // Lists only gpt-b, so that applying it would leave the chosen gpt-a without a match and make
  // selectedModel() come back empty.
  chatRepository->enqueueModels(ScriptedReply<ModelCatalogSnapshot>().pause(stale).succeed(
      {{kindModel(ProviderKind::chatGPT, "gpt-b")}, {}}));
  auto refresh = spawn(executor, coordinator->refreshMetadata(ProviderKind::chatGPT, true));
  // Lets the refresh take the stale reply from the queue before the fresh one is added behind it.
  executor.runUntilIdle();
  Gate fresh;
  chatRepository->enqueueModels(ScriptedReply<ModelCatalogSnapshot>().pause(fresh).succeed(
      {{kindModel(ProviderKind::chatGPT, "gpt-a", {"automatic", "low", "high"})}, {}}));
  readies.clear();
  signInChatGPT({"Other", "other@example.com", true});
  stale.open();
  executor.runUntilIdle();
  EXPECT_TRUE(refresh.isDone());
  EXPECT_TRUE(connection(ProviderKind::chatGPT).selectedModel())
      << "the older identity's catalogue was applied";
  // The stale refresh has finished by now without adding a report. The second one comes only when
  // the new identity's own catalogue arrives.
  EXPECT_EQ(readies.size(), 1u) << "only the sign-in's own readiness";
  fresh.open();
  executor.runUntilIdle();
  EXPECT_EQ(readies.size(), 2u);
}

TEST_F(RoutingTest, AProviderNeitherVisibleNorDefaultIsOnlyReportedReady) {
  signInChatGPT();
  // Copies of an AsyncValue share one state, so completing this one also answers the copy in the
  // queue. Holding the validation leaves time to change the default provider before the key is
  // accepted.
  testing::Answer<bool> slow{AsyncValue<bool>(), std::nullopt};
  validations.push_back(slow);
  store->setModel(kindModel(ProviderKind::ollamaCloud, "cloud-model"), ProviderKind::ollamaCloud);
  enterKey(ProviderKind::ollamaCloud, "ollama-key");
  // With ChatGPT as the default and no page on show, nothing asks for the metadata of the provider
  // whose key is still being checked.
  coordinator->selectConnectedProvider(ProviderKind::chatGPT);
  readies.clear();
  slow.value->complete(true);
  executor.runUntilIdle();
  EXPECT_EQ(readies.size(), 0u) << "the key's catalogue has not supplied the model yet";
  EXPECT_FALSE(coordinator->hasMetadataTask(ProviderKind::ollamaCloud));
  EXPECT_EQ(store->defaultProvider(), ProviderKind::chatGPT);
}

TEST_F(RoutingTest, RefreshUsageAsksForTheRecentFiguresOfAnEstablishedConnectionOnly) {
  // No key has been entered yet, so the refresh has to finish by itself instead of waiting for a
  // connection.
  auto unconnected = spawn(executor, coordinator->refreshUsage(ProviderKind::openRouter, true));
  executor.runUntilIdle();
  EXPECT_TRUE(unconnected.isDone());
  connectRouter();
  // The fixture sets a default reply for the balance only, so the recent figures need one of their
  // own.
  router->enqueueUsage(UsageQuery::recent, ScriptedReply<UsageReport>().succeed(UsageReport::unsupported()));
  auto recent = spawn(executor, coordinator->refreshUsage(ProviderKind::openRouter, true));
  executor.runUntilIdle();
  EXPECT_EQ(router->usageCalls(UsageQuery::recent), 1);
}

// --- polling ---

TEST_F(RoutingTest, TheChatGPTPageIsPolledEveryTenMinutes) {
  // The catalogue ages from the time the service observed it.
  chatRepository->setDefaultModels(ScriptedReply<ModelCatalogSnapshot>().succeed(
      {{kindModel(ProviderKind::chatGPT, "gpt-a", {"automatic", "low", "high"})}, executor.wallNow()}));
  signInChatGPT();
  // Taken after the sign-in, whose own catalogue request must not be mistaken for one made by the
  // polling.
  const int models = chatRepository->modelCalls();
  coordinator->setVisiblePanel(ProviderKind::chatGPT);
  executor.runUntilIdle();
  EXPECT_TRUE(coordinator->isPolling());
  EXPECT_EQ(executor.nextTimerDelay(), Duration(600s));
  EXPECT_EQ(chatRepository->modelCalls(), models) << "a fresh catalogue is not fetched again";
  executor.advance(600s);
  EXPECT_EQ(chatRepository->modelCalls(), models + 1);
  // Stops halfway through an interval: if showing the same page again restarted the polling, the
  // next timer would be 600 s away and not 300 s.
  executor.advance(300s);
  coordinator->setVisiblePanel(ProviderKind::chatGPT);  // the same page again: nothing restarts
  EXPECT_EQ(executor.nextTimerDelay(), Duration(300s));
  coordinator->setVisiblePanel(std::nullopt);
  EXPECT_FALSE(coordinator->isPolling());
  // Long enough for six more polls, at 300 s and then every 600 s up to 3300 s, had the polling
  // gone on.
  executor.advance(3600s);
  EXPECT_EQ(chatRepository->modelCalls(), models + 1);
}

TEST_F(RoutingTest, ACloudPageIsPolledEveryMinuteUntilItsConnectionIsLost) {
  connectRouter();
  coordinator->setVisiblePanel(ProviderKind::openRouter);
  executor.runUntilIdle();
  // Counted once the page has settled, so each later step of 60 s has to add exactly one request.
  const int usage = router->usageCalls(UsageQuery::balance);
  EXPECT_EQ(executor.nextTimerDelay(), Duration(60s));
  executor.advance(60s);
  EXPECT_EQ(router->usageCalls(UsageQuery::balance), usage + 1);
  executor.advance(60s);
  EXPECT_EQ(router->usageCalls(UsageQuery::balance), usage + 2);

  // A disconnect: the next step finds no established identity and stops.
  coordinator->disconnect(ProviderKind::openRouter);
  executor.advance(60s);
  EXPECT_FALSE(coordinator->isPolling());
  // No timer of any kind is left, so the loop has ended and is not merely idling until its next
  // turn.
  EXPECT_EQ(executor.nextTimerDelay(), std::nullopt);
}

TEST_F(RoutingTest, APendingPlanNoticeHoldsThePollingUntilItIsAccepted) {
  // Answered before restore() asks for it. Unlike signInChatGPT(), this route does not store the
  // acknowledgement, so the plan notice is still open when the account is found.
  session->nextAccount().complete(ChatGPTAccount{"Name", "me@example.com", true});
  coordinator->restore();
  executor.runUntilIdle();
  // The page is remembered although polling may not begin yet; accepting the notice starts it
  // without the page being shown again.
  coordinator->setVisiblePanel(ProviderKind::chatGPT);
  executor.runUntilIdle();
  EXPECT_FALSE(coordinator->isPolling());
  const int models = chatRepository->modelCalls();
  coordinator->acknowledgePlanUsage();
  executor.runUntilIdle();
  EXPECT_TRUE(coordinator->isPolling());
  EXPECT_EQ(chatRepository->modelCalls(), models + 1) << "one refresh, not a second immediate one";
  EXPECT_EQ(executor.nextTimerDelay(), Duration(600s));
}

TEST_F(RoutingTest, ClosingThePageDuringARefreshEndsThePolling) {
  signInChatGPT();
  executor.advance(600s);  // the catalogue is due again
  Gate gate;
  // Holds the catalogue request that opening the page sets off, so that the page can be closed
  // while the polling step waits for it.
  chatRepository->enqueueModels(ScriptedReply<ModelCatalogSnapshot>().pause(gate).succeed(
      {{kindModel(ProviderKind::chatGPT, "gpt-a", {"automatic", "low", "high"})}, {}}));
  coordinator->setVisiblePanel(ProviderKind::chatGPT);
  executor.runUntilIdle();
  coordinator->setVisiblePanel(std::nullopt);
  gate.open();
  executor.runUntilIdle();
  EXPECT_FALSE(coordinator->isPolling());
  // The refresh ends after the page has closed; a loop that did not look again after its wait
  // would set a new timer here.
  EXPECT_EQ(executor.nextTimerDelay(), std::nullopt);
}

}  // namespace
}  // namespace glossweave
