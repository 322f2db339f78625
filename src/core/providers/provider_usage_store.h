#pragma once

// The observable usage figures of one provider back-end, kept separately for each UsageQuery (the
// balance and the recent use).
//
// Each query has its own flight, retry time, last attempt and last success. Callers share a running
// flight; a query is never fetched twice within the minimum interval of its last attempt (forced or
// not); an unforced refresh is skipped while the last success is fresh unless the figures were marked
// outdated with markDirty(). Lives on the main executor (checked in debug builds). Staleness tokens:
// `generation` (raised by clear()), each flight's identifier, and the dirty revision (raised by
// markDirty() and clear()), so that a markDirty() made while a balance flight runs keeps the figures
// outdated. Each operation gives observers one notification. Tasks made by refresh() hold the store
// weakly: a store destroyed before they run is never touched.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/observable.h"
#include "base/sequence_checker.h"
#include "base/single_flight.h"
#include "base/task.h"
#include "base/weak_guard.h"
#include "core/domain/usage_query.h"
#include "core/domain/usage_report.h"
#include "core/ports/usage_repository.h"
#include "core/providers/flight_support.h"

namespace glossweave {

class ProviderUsageStore : public Observable {
 public:
  // The clock of attempts, successes and retry times; callable from any thread.
  using Clock = std::function<WallTime()>;

  // Without a clock the store reads the executor's wall clock.
  ProviderUsageStore(Executor& mainExecutor, std::shared_ptr<UsageRepository> repository,
                     Duration minimumRefreshInterval, Clock now = {});
  // Cancels every running fetch.
  ~ProviderUsageStore();

  ProviderUsageStore(const ProviderUsageStore&) = delete;
  ProviderUsageStore& operator=(const ProviderUsageStore&) = delete;

  // The last balance answer.
  const std::optional<UsageReport>& report() const { return report_; }
  // The last recent-use answer.
  const std::optional<UsageReport>& recentReport() const { return recentReport_; }
  // True while any query's flight is in progress.
  bool isLoading() const { return isLoading_; }
  // When the last balance answer arrived.
  const std::optional<WallTime>& observedAt() const { return observedAt_; }
  // The figures are outdated by later activity.
  bool isDirty() const { return isDirty_; }
  // No balance fetch starts before this time.
  const std::optional<WallTime>& retryAt() const { return retryAt_; }
  // No recent-use fetch starts before this time.
  const std::optional<WallTime>& recentRetryAt() const { return recentRetryAt_; }
  // The last balance fetch's error text: its own description, else the text of "usage.refreshFailed".
  std::optional<std::string> errorMessage() const;
  // The same for the recent use.
  std::optional<std::string> recentErrorMessage() const;
  // True without a balance answer, or once it is at least the minimum interval old (balance only).
  bool isStale() const;

  // Marks the figures as outdated, so that the next unforced refresh fetches.
  void markDirty();
  // Fetches the query's figures unless a retry time lies ahead, the last attempt is within the minimum
  // interval, or (unforced and clean) the last success is; joins the query's flight in progress. Never
  // throws: errors are recorded. Returns once the flight it started or joined has ended, or at once
  // when the store is gone by the time the task runs.
  Task<void> refresh(UsageQuery query, bool force = false);
  // Forgets everything and abandons every flight.
  void clear();

 private:
  using Flight = SingleFlight<>;
  struct QueryState {
    Flight flight;
    // The dirty revision when the running flight started.
    std::uint64_t flightDirtyRevision = 0;
    std::optional<WallTime> lastAttempt;
    std::optional<WallTime> lastSuccess;
  };

  static Task<void> runRefresh(WeakToken token, ProviderUsageStore* store, UsageQuery query, bool force);
  static Task<void> runFlight(WeakToken token, ProviderUsageStore* store,
                              std::shared_ptr<UsageRepository> repository, UsageQuery query,
                              std::uint64_t generation, Flight::ID flightID);
  void finishFlight(UsageQuery query, std::uint64_t generation, Flight::ID flightID,
                    std::optional<UsageReport> report, std::exception_ptr error);
  QueryState& stateOf(UsageQuery query) { return queries_[static_cast<std::size_t>(query)]; }
  std::optional<WallTime>& retryAtOf(UsageQuery query) {
    return query == UsageQuery::balance ? retryAt_ : recentRetryAt_;
  }

  Executor& executor_;
  SequenceChecker sequence_;
  std::shared_ptr<UsageRepository> repository_;
  Duration minimumRefreshInterval_;
  Clock now_;

  std::optional<UsageReport> report_;
  std::optional<UsageReport> recentReport_;
  bool isLoading_ = false;
  std::exception_ptr lastError_;
  std::exception_ptr recentError_;
  std::optional<WallTime> observedAt_;
  bool isDirty_ = false;
  std::optional<WallTime> retryAt_;
  std::optional<WallTime> recentRetryAt_;

  std::uint64_t generation_ = 0;
  std::uint64_t dirtyRevision_ = 0;
  std::array<QueryState, 2> queries_;

  // Declared last so that its tokens die first.
  WeakGuard guard_;
};

}  // namespace glossweave
