/*
 * Drives a ProviderUsageStore on a hand-cranked executor against a scripted repository, so
 * throttling, shared flights and cancellation are checked without real waiting. A test scripts a
 * reply, spawns a refresh, then moves the executor on: runUntilIdle for work that is ready,
 * advance for scripted delays, a Gate for a reply held open at will. Balance and recent are
 * separate queries with their own attempts, errors and retry times, while the dirty mark and
 * observedAt follow balance alone. A reply must be scripted before the executor runs the refresh
 * that takes it.
 */
#include "core/providers/provider_usage_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/manual_executor.h"
#include "base/sequence_checker.h"
#include "localization/l10n.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::Gate;
using testing::ScriptedReply;
using testing::ScriptedRepository;
using Reply = ScriptedReply<UsageReport>;

// The tests only ask whether a report arrived, so an available one with empty contents is enough.
UsageReport figures() {
  return UsageReport::available(UsageSnapshot{{}, {}, false});
}

class ProviderUsageStoreTest : public ::testing::Test {
 protected:
  // Spawning only queues the refresh, so a test can still open gates, mark the store or destroy it
  // before the body runs.
  TaskHandle<void> refresh(UsageQuery query, bool force = false) {
    return spawn(executor, store.refresh(query, force));
  }
  // Suits only refreshes that finish without time passing: a sleeping or gated reply would leave
  // the handle undone. The ASSERT then leaves this helper, not the calling test.
  void refreshNow(UsageQuery query, bool force = false) {
    TaskHandle<void> handle = refresh(query, force);
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
  }
  int balanceCalls() const { return repository->usageCalls(UsageQuery::balance); }

  // The store is built from the executor and the repository, so it must stay declared after them;
  // it is then also destroyed first.
  ManualExecutor executor;
  std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>();
  ProviderUsageStore store{executor, repository, seconds(60)};
};

// A failed attempt holds back the next one just as a successful one does, and force does not lift
// this limit.
TEST_F(ProviderUsageStoreTest, NoQueryIsFetchedTwiceWithinTheMinimumIntervalOfItsLastAttempt) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    // Forgets the attempt of the previous pass, which would otherwise block this one. The
    // repository's count runs on, hence the comparison with its value before.
    store.clear();
    const int before = balanceCalls();
    if (succeeds) {
      repository->enqueueUsage(UsageQuery::balance, Reply().succeed(figures()));
    } else {
      repository->enqueueUsage(UsageQuery::balance, Reply().fail(std::runtime_error("offline")));
    }
    refreshNow(UsageQuery::balance);
    EXPECT_EQ(balanceCalls(), before + 1);

    executor.advance(seconds(30));
    refreshNow(UsageQuery::balance, /*force=*/true);
    EXPECT_EQ(balanceCalls(), before + 1);

    // 30 + 30 = 60 s since the attempt, exactly the interval, and that is already enough. The
    // refusal at 30 s did not count as an attempt, or only 30 s would have passed here.
    executor.advance(seconds(30));
    repository->enqueueUsage(UsageQuery::balance, Reply().succeed(figures()));
    refreshNow(UsageQuery::balance, /*force=*/true);
    EXPECT_EQ(balanceCalls(), before + 2);
  }
}

TEST_F(ProviderUsageStoreTest, AFreshSuccessHoldsBackUnforcedRefreshesUntilMarkedDirty) {
  // The answer arrives 20 s after the attempt started.
  repository->setDefaultUsage(UsageQuery::balance, Reply().sleep(seconds(20)).succeed(figures()));
  // Not refreshNow, because the reply needs 20 s of executor time before the handle is done.
  TaskHandle<void> first = refresh(UsageQuery::balance);
  executor.advance(seconds(20));
  ASSERT_TRUE(first.isDone());
  ASSERT_TRUE(store.report().has_value());
  EXPECT_FALSE(store.isDirty());

  // 70 s after the attempt, 50 s after the success.
  executor.advance(seconds(50));
  // Two limits of 60 s apply: the attempt is 70 s old and no longer blocks, but the success is
  // only 50 s old and still counts as fresh.
  refreshNow(UsageQuery::balance);
  EXPECT_EQ(balanceCalls(), 1);

  store.markDirty();
  EXPECT_TRUE(store.isDirty());
  // The dirty mark lifts the freshness limit, and the attempt limit has already run out, so no
  // force is needed.
  TaskHandle<void> second = refresh(UsageQuery::balance);
  executor.advance(seconds(20));
  EXPECT_TRUE(second.isDone());
  EXPECT_EQ(balanceCalls(), 2);
  EXPECT_FALSE(store.isDirty());
}

TEST_F(ProviderUsageStoreTest, MarkingDirtyDuringAFlightKeepsTheFiguresOutdated) {
  Gate gate;
  repository->enqueueUsage(UsageQuery::balance, Reply().pause(gate).succeed(figures()));
  TaskHandle<void> caller = refresh(UsageQuery::balance);
  executor.runUntilIdle();
  // The request was already out when the mark came, so its answer may predate whatever made the
  // figures outdated. Landing stores the report but must not wipe this mark.
  store.markDirty();
  gate.open();
  executor.runUntilIdle();
  EXPECT_TRUE(caller.isDone());
  EXPECT_TRUE(store.report().has_value());
  EXPECT_TRUE(store.isDirty());
}

TEST_F(ProviderUsageStoreTest, RecentUseLeavesTheBalanceStateAlone) {
  store.markDirty();
  // Unsupported is a successful answer, not an error, and is kept as the recent report.
  repository->enqueueUsage(UsageQuery::recent, Reply().succeed(UsageReport::unsupported()));
  refreshNow(UsageQuery::recent);
  ASSERT_TRUE(store.recentReport().has_value());
  EXPECT_EQ(store.recentReport()->kind(), UsageReport::Kind::unsupported);
  EXPECT_EQ(store.report(), std::nullopt);
  EXPECT_TRUE(store.isDirty());
  EXPECT_EQ(store.observedAt(), std::nullopt);
  EXPECT_TRUE(store.isStale());
}

TEST_F(ProviderUsageStoreTest, QueriesFlyIndependentlyAndCallersShareAFlight) {
  Gate balanceGate;
  Gate recentGate;
  repository->enqueueUsage(UsageQuery::balance, Reply().pause(balanceGate).succeed(figures()));
  repository->enqueueUsage(UsageQuery::recent, Reply().pause(recentGate).succeed(figures()));
  TaskHandle<void> balance = refresh(UsageQuery::balance);
  // Even a forced refresh joins the balance flight that is under way instead of starting a second
  // one.
  TaskHandle<void> balanceAgain = refresh(UsageQuery::balance, /*force=*/true);
  TaskHandle<void> recent = refresh(UsageQuery::recent);
  executor.runUntilIdle();
  EXPECT_TRUE(store.isLoading());
  EXPECT_EQ(balanceCalls(), 1);

  // One landing finishes both balance callers. Loading stays true because the recent flight is
  // still open.
  balanceGate.open();
  executor.runUntilIdle();
  EXPECT_TRUE(balance.isDone());
  EXPECT_TRUE(balanceAgain.isDone());
  EXPECT_FALSE(recent.isDone());
  EXPECT_TRUE(store.isLoading());

  recentGate.open();
  executor.runUntilIdle();
  EXPECT_TRUE(recent.isDone());
  EXPECT_FALSE(store.isLoading());
  EXPECT_EQ(balanceCalls(), 1);
  EXPECT_EQ(repository->usageCalls(UsageQuery::recent), 1);
}

TEST_F(ProviderUsageStoreTest, ARetryTimeBlocksOnlyItsQueryUntilThen) {
  const ProviderFailure limit(ProviderFailure::Kind::requestLimit, executor.wallNow() + hours(1),
                              std::nullopt, 429, ProviderFailure::LimitScope::connection);
  repository->enqueueUsage(UsageQuery::balance, Reply().fail(limit));
  refreshNow(UsageQuery::balance);
  // The executor's clock has not moved since the failure was built, so both sides name the same
  // moment.
  EXPECT_EQ(store.retryAt(), executor.wallNow() + hours(1));
  EXPECT_EQ(store.errorMessage(), L10n::string("provider.requestLimit", "Errors"));

  repository->setDefaultUsage(UsageQuery::balance, Reply().succeed(figures()));
  repository->setDefaultUsage(UsageQuery::recent, Reply().succeed(figures()));
  // 61 s is past the 60 s interval, so from here only the retry time can hold balance back, and it
  // does so even with force.
  executor.advance(seconds(61));
  refreshNow(UsageQuery::balance, /*force=*/true);
  refreshNow(UsageQuery::recent);
  EXPECT_EQ(balanceCalls(), 1);
  EXPECT_EQ(repository->usageCalls(UsageQuery::recent), 1);
  EXPECT_EQ(store.recentRetryAt(), std::nullopt);

  // 61 + 3539 = 3600 s after the failure: the retry moment itself already allows a call, and its
  // success clears both the retry time and the error.
  executor.advance(hours(1) - seconds(61));
  refreshNow(UsageQuery::balance, /*force=*/true);
  EXPECT_EQ(balanceCalls(), 2);
  EXPECT_EQ(store.retryAt(), std::nullopt);
  EXPECT_EQ(store.errorMessage(), std::nullopt);
}

TEST_F(ProviderUsageStoreTest, AnErrorWithoutADescriptionShowsTheGenericText) {
  // The exception's own text, "offline", is not shown to the user.
  repository->enqueueUsage(UsageQuery::recent, Reply().fail(std::runtime_error("offline")));
  refreshNow(UsageQuery::recent);
  EXPECT_EQ(store.recentErrorMessage(), L10n::string("usage.refreshFailed", "Errors"));
  EXPECT_EQ(store.errorMessage(), std::nullopt);
}

TEST_F(ProviderUsageStoreTest, ClearAbandonsEveryFlight) {
  // No handle to these gates is kept, so the replies can end only by cancellation.
  repository->setDefaultUsage(UsageQuery::balance, Reply().pause(Gate()).succeed(figures()));
  repository->setDefaultUsage(UsageQuery::recent, Reply().pause(Gate()).succeed(figures()));
  store.markDirty();
  TaskHandle<void> balance = refresh(UsageQuery::balance);
  TaskHandle<void> recent = refresh(UsageQuery::recent);
  executor.runUntilIdle();

  store.clear();
  // The store's state is reset at once, before the executor runs; the waiting callers finish on
  // the next run.
  EXPECT_FALSE(store.isLoading());
  EXPECT_FALSE(store.isDirty());
  executor.runUntilIdle();
  EXPECT_TRUE(balance.isDone());
  EXPECT_TRUE(recent.isDone());
  EXPECT_EQ(repository->cancelledCalls(), 2);
  EXPECT_EQ(store.report(), std::nullopt);
  EXPECT_EQ(store.recentErrorMessage(), std::nullopt);

  // Forgotten attempts do not hold back a new refresh.
  refresh(UsageQuery::balance);
  executor.runUntilIdle();
  // The default reply still hangs, so only the calls are counted: one before clear and one after
  // it.
  EXPECT_EQ(balanceCalls(), 2);
}

TEST_F(ProviderUsageStoreTest, ARefreshWhoseStoreIsGoneBeforeItRunsTouchesNothing) {
  // Connections drop their caches on disconnect while a refresh task is still queued.
  auto owned = std::make_unique<ProviderUsageStore>(executor, repository, seconds(60));
  TaskHandle<void> caller = spawn(executor, owned->refresh(UsageQuery::balance, /*force=*/true));
  // The queued task outlives the store, so it has to notice the loss before using any of the
  // store's state, and still complete for its caller.
  owned.reset();
  executor.runUntilIdle();
  EXPECT_TRUE(caller.isDone());
  EXPECT_EQ(balanceCalls(), 0);
}

TEST_F(ProviderUsageStoreTest, ObserversSeeALandedFlightOnceAndWhole) {
  store.markDirty();
  Gate gate;
  repository->enqueueUsage(UsageQuery::balance, Reply().pause(gate).succeed(figures()));
  TaskHandle<void> caller = refresh(UsageQuery::balance);
  executor.runUntilIdle();
  ASSERT_TRUE(store.isLoading());

  // What an observer reads when told: the report, the dirty mark and the loading flag together.
  std::vector<std::tuple<bool, bool, bool>> seen;
  // Subscribed after the flight took off, so only the landing is recorded.
  Subscription subscription = store.observe(
      [&] { seen.emplace_back(store.report().has_value(), store.isDirty(), store.isLoading()); });
  gate.open();
  executor.runUntilIdle();
  ASSERT_TRUE(caller.isDone());
  // A single entry means all three values had changed before observers were told; a notification
  // per value would add entries with a mixed state.
  EXPECT_EQ(seen, (std::vector<std::tuple<bool, bool, bool>>{{true, false, false}}));
}

#ifndef NDEBUG
TEST_F(ProviderUsageStoreTest, UseFromAnotherThreadIsCaughtAtOnce) {
  std::vector<std::string> misuses;
  ScopedSequenceFailureHandler recorder(
      [&](const std::source_location& where) { misuses.emplace_back(where.function_name()); });
  store.markDirty();  // on the store's executor: fine
  std::thread other([&] { store.markDirty(); });
  // Joining first makes it safe to read the vector that the other thread wrote to.
  other.join();
  ASSERT_EQ(misuses.size(), 1u);
  // The format of function_name differs between compilers, so only the method's name is searched
  // for.
  EXPECT_NE(misuses[0].find("markDirty"), std::string::npos) << misuses[0];
}
#endif

}  // namespace
}  // namespace glossweave
