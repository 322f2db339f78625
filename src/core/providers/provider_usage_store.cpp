/*
 * Holds the balance report and the recent-use report of one back-end and limits how often each is
 * fetched. Each query has its own flight, attempt and success times, error and retry time, while
 * the loading flag, the dirty flag and the generation are shared. A refresh runs through
 * runRefresh() and runFlight() to finishFlight(), which drops the outcome if clear() has raised
 * the generation since the start. State changes belong on the main executor.
 */
#include "core/providers/provider_usage_store.h"

#include <utility>

#include "base/cancellation.h"

namespace glossweave {

ProviderUsageStore::ProviderUsageStore(Executor& mainExecutor, std::shared_ptr<UsageRepository> repository,
                                       Duration minimumRefreshInterval, Clock now)
    : executor_(mainExecutor),
      sequence_(mainExecutor),
      repository_(std::move(repository)),
      minimumRefreshInterval_(minimumRefreshInterval),
      now_(now ? std::move(now) : Clock([&mainExecutor] { return mainExecutor.wallNow(); })) {}

ProviderUsageStore::~ProviderUsageStore() {
  sequence_.check();
  for (QueryState& state : queries_) state.flight.cancel();
}

std::optional<std::string> ProviderUsageStore::errorMessage() const {
  return flight::refreshErrorMessage(lastError_, "usage.refreshFailed");
}

std::optional<std::string> ProviderUsageStore::recentErrorMessage() const {
  return flight::refreshErrorMessage(recentError_, "usage.refreshFailed");
}

// Judged by the balance report alone, because only a balance answer sets observedAt_. The dirty
// flag is not considered here.
bool ProviderUsageStore::isStale() const {
  return !observedAt_ || now_() - *observedAt_ >= minimumRefreshInterval_;
}

void ProviderUsageStore::markDirty() {
  sequence_.check();
  // The flag alone cannot show a change made during a fetch, since it may already be true when the
  // fetch starts; the counter can.
  ++dirtyRevision_;
  setProperty(isDirty_, true);
}

Task<void> ProviderUsageStore::refresh(UsageQuery query, bool force) {
  // Not a coroutine itself: the task may first run after the store is gone, so it holds the store
  // only through the guard's token.
  return runRefresh(guard_.token(), this, query, force);
}

Task<void> ProviderUsageStore::runRefresh(WeakToken token, ProviderUsageStore* store, UsageQuery query,
                                          bool force) {
  if (!token.isAlive()) co_return;
  store->sequence_.check();
  // One clock reading serves all the tests below and becomes the attempt time, so they agree on
  // the moment.
  const WallTime t0 = store->now_();
  QueryState& state = store->stateOf(query);
  // The query's flight in progress is joined; nothing else is looked at.
  std::optional<Flight::Joined> flight = state.flight.running();
  if (!flight) {
    const std::optional<WallTime>& retryAt = store->retryAtOf(query);
    const Duration interval = store->minimumRefreshInterval_;
    if (retryAt && t0 < *retryAt) co_return;
    // Applies to forced and dirty refreshes too: with an interval of 60 s, an attempt begun 30 s
    // ago blocks a new one even if it failed.
    if (state.lastAttempt && t0 - *state.lastAttempt < interval) co_return;
    // Counts from the answer, not from the start. With an interval of 60 s, a fetch begun at 0 s
    // and answered at 20 s passes the attempt test at 70 s, but is only 50 s old here, so just a
    // forced refresh or a dirty store fetches again.
    if (!force && !store->isDirty_ && state.lastSuccess && t0 - *state.lastSuccess < interval) co_return;
    flight = state.flight.start(store->executor_, [&](Flight::ID id) {
      return runFlight(token, store, store->repository_, query, store->generation_, id);
    });
    // Remembers which changes the fetch can cover. If the count is 3 here and markDirty() runs
    // during the fetch, finishFlight() finds 4 and leaves the store dirty.
    state.flightDirtyRevision = store->dirtyRevision_;
    // Recorded at the start rather than on success, so that failures are spaced by the interval as
    // well.
    state.lastAttempt = t0;
    store->setProperty(store->isLoading_, true);
  }
  try {
    co_await flight->wait();
  } catch (const CancelledError&) {
    // The caller was cancelled (the flight goes on for the others), or the flight was abandoned.
  }
}

Task<void> ProviderUsageStore::runFlight(WeakToken token, ProviderUsageStore* store,
                                         std::shared_ptr<UsageRepository> repository, UsageQuery query,
                                         std::uint64_t generation, Flight::ID flightID) {
  std::optional<UsageReport> report;
  std::exception_ptr error;
  // A cancellation must also reach finishFlight(), or isLoading_ could stay true after the flight
  // has ended.
  try {
    report = co_await repository->fetchUsage(query);
  } catch (...) {
    error = std::current_exception();
  }
  if (token.isAlive()) store->finishFlight(query, generation, flightID, std::move(report), std::move(error));
}

void ProviderUsageStore::finishFlight(UsageQuery query, std::uint64_t generation, Flight::ID flightID,
                                      std::optional<UsageReport> report, std::exception_ptr error) {
  sequence_.check();
  QueryState& state = stateOf(query);
  // Cleared or replaced meanwhile: the outcome belongs to nobody.
  if (generation != generation_ || !state.flight.finish(flightID)) return;
  Update update = beginUpdate();
  if (report) {
    // Only a balance answer dates the figures and can lower the dirty flag; an answer about recent
    // use leaves both as they were.
    if (query == UsageQuery::balance) {
      setPropertyAlways(report_, std::move(report));
      setProperty(observedAt_, std::optional<WallTime>(now_()));
      // A markDirty() made while the flight ran keeps the figures outdated.
      setProperty(isDirty_, dirtyRevision_ != state.flightDirtyRevision);
      setPropertyAlways(lastError_, std::exception_ptr());
      setProperty(retryAt_, std::optional<WallTime>());
    } else {
      setPropertyAlways(recentReport_, std::move(report));
      setPropertyAlways(recentError_, std::exception_ptr());
      setProperty(recentRetryAt_, std::optional<WallTime>());
    }
    state.lastSuccess = now_();
  } else if (!isCancellation(error)) {
    // The error goes to the query that failed, and its previous report stays in place. A
    // cancellation records neither an error nor a retry time.
    setPropertyAlways(query == UsageQuery::balance ? lastError_ : recentError_, error);
    setProperty(retryAtOf(query), flight::retryTimeOf(error));
  }
  // This flight was finished above, so the loop looks for the other query's flight; isLoading_
  // falls only when none is left.
  bool anotherRunning = false;
  for (const QueryState& other : queries_) anotherRunning = anotherRunning || other.flight.isRunning();
  setProperty(isLoading_, anotherRunning);
}

void ProviderUsageStore::clear() {
  sequence_.check();
  Update update = beginUpdate();
  // Makes outcomes of flights begun before this point fail the test in finishFlight(), even if
  // their fetch still completes.
  ++generation_;
  for (QueryState& state : queries_) {
    state.flight.cancel();
    state.flightDirtyRevision = 0;
    // Without these resets, and those of the retry times below, a refresh right after clear()
    // could be held back by the forgotten reports' timing.
    state.lastAttempt.reset();
    state.lastSuccess.reset();
  }
  ++dirtyRevision_;
  setPropertyAlways(report_, std::optional<UsageReport>());
  setPropertyAlways(recentReport_, std::optional<UsageReport>());
  setProperty(isLoading_, false);
  setProperty(observedAt_, std::optional<WallTime>());
  setProperty(isDirty_, false);
  setPropertyAlways(lastError_, std::exception_ptr());
  setPropertyAlways(recentError_, std::exception_ptr());
  setProperty(retryAt_, std::optional<WallTime>());
  setProperty(recentRetryAt_, std::optional<WallTime>());
}

}  // namespace glossweave
