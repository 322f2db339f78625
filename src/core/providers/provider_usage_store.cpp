#include "core/providers/provider_usage_store.h"

#include <utility>

#include "base/cancellation.h"

namespace glossweave {

ProviderUsageStore::ProviderUsageStore(Executor& mainExecutor, std::shared_ptr<UsageRepository> repository,
                                       Duration minimumRefreshInterval, Clock now)
    : executor_(mainExecutor),
      repository_(std::move(repository)),
      minimumRefreshInterval_(minimumRefreshInterval),
      now_(now ? std::move(now) : Clock([&mainExecutor] { return mainExecutor.wallNow(); })) {}

ProviderUsageStore::~ProviderUsageStore() {
  for (QueryState& state : queries_) {
    if (state.flight) state.flight->task.cancel();
  }
}

std::optional<std::string> ProviderUsageStore::errorMessage() const {
  return flight::refreshErrorMessage(lastError_, "usage.refreshFailed");
}

std::optional<std::string> ProviderUsageStore::recentErrorMessage() const {
  return flight::refreshErrorMessage(recentError_, "usage.refreshFailed");
}

bool ProviderUsageStore::isStale() const {
  return !observedAt_ || now_() - *observedAt_ >= minimumRefreshInterval_;
}

void ProviderUsageStore::markDirty() {
  ++dirtyRevision_;
  setProperty(isDirty_, true);
}

Task<void> ProviderUsageStore::refresh(UsageQuery query, bool force) {
  const WallTime t0 = now_();
  QueryState& state = stateOf(query);
  AsyncValue<> ended;
  if (state.flight) {
    // Join the query's flight in progress; nothing else is looked at.
    ended = state.flight->ended;
  } else {
    const std::optional<WallTime>& retryAt = retryAtOf(query);
    if (retryAt && t0 < *retryAt) co_return;
    if (state.lastAttempt && t0 - *state.lastAttempt < minimumRefreshInterval_) co_return;
    if (!force && !isDirty_ && state.lastSuccess && t0 - *state.lastSuccess < minimumRefreshInterval_) {
      co_return;
    }
    const Uuid taskID = Uuid::random();
    TaskHandle<void> task = spawn(executor_, runFlight(guard_.token(), this, repository_, query, generation_,
                                                       taskID, flight::CompletionSignal(ended)));
    state.flight = Flight{taskID, std::move(task), ended, dirtyRevision_};
    state.lastAttempt = t0;
    setProperty(isLoading_, true);
  }
  try {
    co_await ended.wait();
  } catch (const CancelledError&) {
    // The caller was cancelled; the flight goes on for the others.
  }
}

Task<void> ProviderUsageStore::runFlight(WeakToken token, ProviderUsageStore* store,
                                         std::shared_ptr<UsageRepository> repository, UsageQuery query,
                                         std::uint64_t generation, Uuid taskID,
                                         flight::CompletionSignal signal) {
  // The signal, a parameter, releases the waiting callers when this frame goes away, however the task
  // ends: after the outcome below was applied, or without it when the frame is torn down.
  static_cast<void>(signal);
  std::optional<UsageReport> report;
  std::exception_ptr error;
  try {
    report = co_await repository->fetchUsage(query);
  } catch (...) {
    error = std::current_exception();
  }
  if (token.isAlive()) store->finishFlight(query, generation, taskID, std::move(report), std::move(error));
}

void ProviderUsageStore::finishFlight(UsageQuery query, std::uint64_t generation, const Uuid& taskID,
                                      std::optional<UsageReport> report, std::exception_ptr error) {
  QueryState& state = stateOf(query);
  // Cleared or replaced meanwhile: the outcome belongs to nobody.
  if (generation != generation_ || !state.flight || state.flight->taskID != taskID) return;
  if (report) {
    if (query == UsageQuery::balance) {
      setPropertyAlways(report_, std::move(report));
      setProperty(observedAt_, std::optional<WallTime>(now_()));
      // A markDirty() made while the flight ran keeps the figures outdated.
      setProperty(isDirty_, dirtyRevision_ != state.flight->dirtyRevision);
      setPropertyAlways(lastError_, std::exception_ptr());
      setProperty(retryAt_, std::optional<WallTime>());
    } else {
      setPropertyAlways(recentReport_, std::move(report));
      setPropertyAlways(recentError_, std::exception_ptr());
      setProperty(recentRetryAt_, std::optional<WallTime>());
    }
    state.lastSuccess = now_();
  } else if (!isCancellation(error)) {
    setPropertyAlways(query == UsageQuery::balance ? lastError_ : recentError_, error);
    setProperty(retryAtOf(query), flight::retryTimeOf(error));
  }
  state.flight.reset();
  bool anotherRunning = false;
  for (const QueryState& other : queries_) anotherRunning = anotherRunning || other.flight.has_value();
  setProperty(isLoading_, anotherRunning);
}

void ProviderUsageStore::clear() {
  ++generation_;
  for (QueryState& state : queries_) {
    if (state.flight) state.flight->task.cancel();
    state = QueryState();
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
