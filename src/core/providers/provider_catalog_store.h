#pragma once

// The observable model catalogue of one provider back-end.
//
// Fetches at most once per time-to-live unless forced, lets any number of callers share one fetch (a
// flight), holds back after a failure that carries a retry time until that time, and keeps the previous
// catalogue when a fetch fails. Lives on the main executor (checked in debug builds). A flight's
// outcome is applied exactly once, by the flight itself, under the staleness tokens `generation`
// (raised by clear()) and the flight's identifier; every caller that started or joined the flight
// returns after that. Each operation gives observers one notification. Tasks made by refresh() hold
// the store weakly: a store destroyed before they run is never touched.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/observable.h"
#include "base/sequence_checker.h"
#include "base/single_flight.h"
#include "base/task.h"
#include "base/weak_guard.h"
#include "core/domain/model_catalog_snapshot.h"
#include "core/domain/model_descriptor.h"
#include "core/ports/model_catalog_repository.h"
#include "core/providers/flight_support.h"

namespace glossweave {

class ProviderCatalogStore : public Observable {
 public:
  // The clock that ages the catalogue and the retry time; callable from any thread.
  using Clock = std::function<WallTime()>;

  // Without a clock the store reads the executor's wall clock.
  ProviderCatalogStore(Executor& mainExecutor, std::shared_ptr<ModelCatalogRepository> repository,
                       Duration timeToLive, Clock now = {});
  // Cancels a running fetch.
  ~ProviderCatalogStore();

  ProviderCatalogStore(const ProviderCatalogStore&) = delete;
  ProviderCatalogStore& operator=(const ProviderCatalogStore&) = delete;

  const std::vector<ModelDescriptor>& models() const { return models_; }
  // True while a flight is in progress.
  bool isLoading() const { return isLoading_; }
  // The observation time of the catalogue held.
  const std::optional<WallTime>& observedAt() const { return observedAt_; }
  // True once a fetch has succeeded (until clear()).
  bool hasLoaded() const { return hasLoaded_; }
  // Counts successful loads and clears (wrapping); compare it before and after a refresh to learn
  // whether a new catalogue arrived.
  std::uint64_t revision() const { return revision_; }
  // No new fetch starts before this time, forced or not.
  const std::optional<WallTime>& retryAt() const { return retryAt_; }
  // The last fetch's error text: its own description, else the text of "catalog.refreshFailed".
  std::optional<std::string> errorMessage() const;
  // True without a catalogue, or once it is at least the time-to-live old.
  bool isStale() const;

  // Fetches unless the catalogue is fresh (and `force` is false) or a retry time lies ahead; joins a
  // flight in progress. Never throws: errors are recorded. Returns once the flight it started or
  // joined has ended, or at once when the store is gone by the time the task runs.
  Task<void> refresh(bool force = false);
  // Forgets the catalogue and abandons any flight.
  void clear();

 private:
  using Flight = SingleFlight<>;

  static Task<void> runRefresh(WeakToken token, ProviderCatalogStore* store, bool force);
  static Task<void> runFlight(WeakToken token, ProviderCatalogStore* store,
                              std::shared_ptr<ModelCatalogRepository> repository, std::uint64_t generation,
                              Flight::ID flightID);
  void finishFlight(std::uint64_t generation, Flight::ID flightID,
                    std::optional<ModelCatalogSnapshot> snapshot, std::exception_ptr error);

  Executor& executor_;
  SequenceChecker sequence_;
  std::shared_ptr<ModelCatalogRepository> repository_;
  Duration timeToLive_;
  Clock now_;

  std::vector<ModelDescriptor> models_;
  bool isLoading_ = false;
  std::optional<WallTime> observedAt_;
  std::exception_ptr lastError_;
  bool hasLoaded_ = false;
  std::uint64_t revision_ = 0;
  std::optional<WallTime> retryAt_;

  std::uint64_t generation_ = 0;
  Flight flight_;

  // Declared last so that its tokens die first.
  WeakGuard guard_;
};

}  // namespace glossweave
