/*
 * Drives a cache of a provider's model catalogue with scripted replies and a clock moved by hand,
 * and checks when it fetches again, what it keeps and what it tells its observers. A case queues a
 * reply, spawns a refresh on the manual executor and then runs that executor; until it runs, the
 * refresh has not started. Replies must be queued before the run that fetches them. The revision
 * tells a changed catalogue from a refresh that was skipped or failed: it rises on a load and on
 * clear().
 */
#include "core/providers/provider_catalog_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/manual_executor.h"
#include "localization/l10n.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

using std::chrono::seconds;
using testing::Gate;
using testing::ScriptedReply;
using testing::ScriptedRepository;
using Reply = ScriptedReply<ModelCatalogSnapshot>;

class ProviderCatalogStoreTest : public ::testing::Test {
 protected:
  // Stamped with the executor's clock at the moment of the call, so observedAt() can be compared
  // with wallNow() exactly as long as the clock has not moved in between.
  ModelCatalogSnapshot catalogue(std::vector<std::string> ids) {
    ModelCatalogSnapshot snapshot{{}, executor.wallNow()};
    for (auto& id : ids) snapshot.models.push_back(testing::scriptedModel(std::move(id)));
    return snapshot;
  }
  TaskHandle<void> refresh(bool force = false) { return spawn(executor, store.refresh(force)); }
  // Only for replies that finish without outside help; a paused one would leave the handle
  // unfinished. A failed ASSERT here returns from this helper, not from the calling test, which
  // carries on.
  void refreshNow(bool force = false) {
    TaskHandle<void> handle = refresh(force);
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
  }

  // Declared first because the store is built from it and from the repository, and so that it is
  // destroyed last.
  ManualExecutor executor;
  std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>();
  ProviderCatalogStore store{executor, repository, seconds(600)};
};

TEST_F(ProviderCatalogStoreTest, FetchesWhenStaleAndNotAgainWithinTheTimeToLive) {
  EXPECT_TRUE(store.isStale());
  repository->enqueueModels(Reply().succeed(catalogue({"a", "b"})));
  refreshNow();
  EXPECT_EQ(repository->modelCalls(), 1);
  ASSERT_EQ(store.models().size(), 2u);
  EXPECT_EQ(store.models()[1].reference.modelID, "b");
  EXPECT_TRUE(store.hasLoaded());
  EXPECT_EQ(store.revision(), 1u);
  EXPECT_EQ(store.observedAt(), executor.wallNow());
  EXPECT_FALSE(store.isLoading());

  // The time to live is 600 seconds. At 599 the catalogue is still fresh and the refresh ends
  // without a fetch; one second later, at exactly 600, it is stale, so the limit itself counts as
  // expired.
  executor.advance(seconds(599));
  EXPECT_FALSE(store.isStale());
  refreshNow();
  EXPECT_EQ(repository->modelCalls(), 1);

  executor.advance(seconds(1));
  EXPECT_TRUE(store.isStale());
  repository->enqueueModels(Reply().succeed(catalogue({"c"})));
  refreshNow();
  EXPECT_EQ(repository->modelCalls(), 2);
  EXPECT_EQ(store.revision(), 2u);
  EXPECT_EQ(store.models()[0].reference.modelID, "c");
}

TEST_F(ProviderCatalogStoreTest, ConcurrentCallersShareOneFetch) {
  Gate gate;
  // The gate holds the reply back, which keeps the flight open while the other callers arrive.
  repository->enqueueModels(Reply().pause(gate).succeed(catalogue({"a"})));
  int notifications = 0;
  Subscription subscription = store.observe([&] { ++notifications; });

  TaskHandle<void> first = refresh();
  executor.runUntilIdle();
  EXPECT_TRUE(store.isLoading());
  // Force skips the freshness check but does not start a second fetch beside one already under
  // way.
  TaskHandle<void> forced = refresh(/*force=*/true);
  TaskHandle<void> impatient = refresh();
  executor.runUntilIdle();
  // A joiner that gives up leaves the flight to the others.
  impatient.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(impatient.isDone());
  EXPECT_FALSE(first.isDone());
  EXPECT_FALSE(forced.isDone());

  gate.open();
  executor.runUntilIdle();
  EXPECT_TRUE(first.isDone());
  EXPECT_TRUE(forced.isDone());
  EXPECT_EQ(repository->modelCalls(), 1);
  EXPECT_EQ(store.revision(), 1u);
  EXPECT_FALSE(store.isLoading());
  EXPECT_GT(notifications, 0);
}

TEST_F(ProviderCatalogStoreTest, ARetryTimeHoldsBackEvenForcedRefreshes) {
  // The failure carries its own retry time, 30 seconds ahead, and the store takes it over.
  const ProviderFailure limit(ProviderFailure::Kind::requestLimit, executor.wallNow() + seconds(30),
                              std::nullopt, 429, ProviderFailure::LimitScope::connection);
  repository->enqueueModels(Reply().fail(limit));
  refreshNow();
  EXPECT_EQ(store.retryAt(), executor.wallNow() + seconds(30));
  EXPECT_EQ(store.errorMessage(), L10n::string("provider.requestLimit", "Errors"));
  EXPECT_FALSE(store.hasLoaded());

  // One second is left at this point, so even a forced refresh finishes without asking the
  // repository. At exactly 30 seconds the next one goes through, and its success clears both the
  // retry time and the message.
  executor.advance(seconds(29));
  refreshNow(/*force=*/true);
  EXPECT_EQ(repository->modelCalls(), 1);

  executor.advance(seconds(1));
  repository->enqueueModels(Reply().succeed(catalogue({"a"})));
  refreshNow(/*force=*/true);
  EXPECT_EQ(repository->modelCalls(), 2);
  EXPECT_EQ(store.retryAt(), std::nullopt);
  EXPECT_EQ(store.errorMessage(), std::nullopt);
  EXPECT_TRUE(store.hasLoaded());
}

TEST_F(ProviderCatalogStoreTest, AFailureAfterALoadKeepsTheCatalogue) {
  repository->enqueueModels(Reply().succeed(catalogue({"a"})));
  refreshNow();
  repository->enqueueModels(Reply().fail(std::runtime_error("socket closed")));
  // Forced, because the catalogue has just been loaded and an ordinary refresh would not fetch at
  // all.
  refreshNow(/*force=*/true);
  EXPECT_EQ(store.models().size(), 1u);
  EXPECT_TRUE(store.hasLoaded());
  EXPECT_EQ(store.revision(), 1u);
  EXPECT_EQ(store.retryAt(), std::nullopt);
  // An error without a description of its own shows the generic text.
  EXPECT_EQ(store.errorMessage(), L10n::string("catalog.refreshFailed", "Errors"));

  // A fetch that ends in cancellation records nothing, but ends the flight.
  executor.advance(seconds(1));
  // The call count below shows that this fetch did take place; the message that remains is the one
  // from the failure before it.
  repository->enqueueModels(Reply().fail(CancelledError()));
  refreshNow(/*force=*/true);
  EXPECT_EQ(store.errorMessage(), L10n::string("catalog.refreshFailed", "Errors"));
  EXPECT_FALSE(store.isLoading());
  EXPECT_EQ(repository->modelCalls(), 3);
}

// A back-end whose fetch runs on a worker thread and answers only when the test says, even when the
// fetch was cancelled meanwhile: a late outcome.
class LateCatalogRepository : public ModelCatalogRepository {
 public:
  // The worker thread blocks in get() until the test sets the promise. A promise gives out its
  // future only once, so one instance serves a single fetch.
  Task<ModelCatalogSnapshot> fetchModels() override {
    co_return co_await onWorker([this] { return answer.get_future().get(); });
  }
  std::promise<ModelCatalogSnapshot> answer;
};

TEST_F(ProviderCatalogStoreTest, ClearAbandonsTheFlightAndItsLateOutcome) {
  auto late = std::make_shared<LateCatalogRepository>();
  ProviderCatalogStore lateStore(executor, late, seconds(600));
  TaskHandle<void> caller = spawn(executor, lateStore.refresh());
  executor.runUntilIdle();
  ASSERT_TRUE(lateStore.isLoading());

  lateStore.clear();
  // The store stops loading at once, without waiting for the fetch to end. Clearing counts as a
  // change, so the revision rises although nothing had been loaded.
  EXPECT_FALSE(lateStore.isLoading());
  EXPECT_EQ(lateStore.revision(), 1u);
  executor.runUntilIdle();
  EXPECT_FALSE(caller.isDone());  // its task has not ended yet

  late->answer.set_value(catalogue({"a"}));
  // The answer comes from another thread, so the executor may be idle before it arrives;
  // runUntilIdle() could return too early.
  ASSERT_TRUE(executor.runUntil([&] { return caller.isDone(); }));
  EXPECT_TRUE(lateStore.models().empty());
  EXPECT_FALSE(lateStore.hasLoaded());
  EXPECT_EQ(lateStore.revision(), 1u);
  EXPECT_FALSE(lateStore.isLoading());
}

TEST_F(ProviderCatalogStoreTest, CallersReturnWhenTheStoreGoesAwayDuringAFlight) {
  auto owned = std::make_unique<ProviderCatalogStore>(executor, repository, seconds(600));
  // Nothing opens this gate, so the fetch can end only by being cancelled, which destroying the
  // store must bring about.
  repository->enqueueModels(Reply().pause(Gate()).succeed(catalogue({"a"})));
  TaskHandle<void> caller = spawn(executor, owned->refresh());
  executor.runUntilIdle();
  owned.reset();
  executor.runUntilIdle();
  EXPECT_TRUE(caller.isDone());
  EXPECT_EQ(repository->cancelledCalls(), 1);
}

TEST_F(ProviderCatalogStoreTest, ARefreshWhoseStoreIsGoneBeforeItRunsTouchesNothing) {
  // Connections drop their caches on disconnect while a refresh task is still queued.
  auto owned = std::make_unique<ProviderCatalogStore>(executor, repository, seconds(600));
  TaskHandle<void> caller = spawn(executor, owned->refresh(/*force=*/true));
  // The refresh is queued but has not begun, so its very first step must already cope with a store
  // that no longer exists.
  owned.reset();
  executor.runUntilIdle();
  EXPECT_TRUE(caller.isDone());
  EXPECT_EQ(repository->modelCalls(), 0);
}

TEST_F(ProviderCatalogStoreTest, ObserversSeeEachUpdateOnceAndWhole) {
  // What an observer reads when told: (models, hasLoaded, isLoading, has error).
  struct Seen {
    std::size_t models;
    bool hasLoaded;
    bool isLoading;
    bool hasError;
  };
  std::vector<Seen> seen;
  Subscription subscription = store.observe([&] {
    // The state is read inside the callback, so a notification sent halfway through an update
    // would be recorded with mixed values.
    seen.push_back(
        {store.models().size(), store.hasLoaded(), store.isLoading(), store.errorMessage().has_value()});
  });
  repository->enqueueModels(Reply().succeed(catalogue({"a", "b"})));
  refreshNow();
  ASSERT_EQ(seen.size(), 2u);  // the flight starts, then lands
  EXPECT_TRUE(seen[0].isLoading);
  EXPECT_EQ(seen[1].models, 2u);
  EXPECT_TRUE(seen[1].hasLoaded);
  EXPECT_FALSE(seen[1].isLoading);

  seen.clear();
  store.clear();
  // Clearing resets several fields but must notify once, after all of them have changed.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].models, 0u);
  EXPECT_FALSE(seen[0].hasLoaded);
  EXPECT_FALSE(seen[0].hasError);
}

}  // namespace
}  // namespace glossweave
