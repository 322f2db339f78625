#include "core/providers/provider_catalog_store.h"

#include <utility>

#include "base/cancellation.h"
#include "core/providers/flight_support.h"

namespace glossweave {

ProviderCatalogStore::ProviderCatalogStore(Executor& mainExecutor,
                                           std::shared_ptr<ModelCatalogRepository> repository,
                                           Duration timeToLive, Clock now)
    : executor_(mainExecutor),
      repository_(std::move(repository)),
      timeToLive_(timeToLive),
      now_(now ? std::move(now) : Clock([&mainExecutor] { return mainExecutor.wallNow(); })) {}

ProviderCatalogStore::~ProviderCatalogStore() {
  if (flight_) flight_->task.cancel();
}

std::optional<std::string> ProviderCatalogStore::errorMessage() const {
  return flight::refreshErrorMessage(lastError_, "catalog.refreshFailed");
}

bool ProviderCatalogStore::isStale() const {
  return !observedAt_ || now_() - *observedAt_ >= timeToLive_;
}

Task<void> ProviderCatalogStore::refresh(bool force) {
  AsyncValue<> ended;
  if (flight_) {
    // Join the flight in progress, whatever `force`, the retry time or the catalogue's age say.
    ended = flight_->ended;
  } else {
    if (retryAt_ && now_() < *retryAt_) co_return;
    if (!force && !isStale()) co_return;
    const Uuid taskID = Uuid::random();
    TaskHandle<void> task = spawn(executor_, runFlight(guard_.token(), this, repository_, generation_, taskID,
                                                       flight::CompletionSignal(ended)));
    flight_ = Flight{taskID, std::move(task), ended};
    setProperty(isLoading_, true);
  }
  try {
    co_await ended.wait();
  } catch (const CancelledError&) {
    // The caller was cancelled; the flight goes on for the others.
  }
}

Task<void> ProviderCatalogStore::runFlight(WeakToken token, ProviderCatalogStore* store,
                                           std::shared_ptr<ModelCatalogRepository> repository,
                                           std::uint64_t generation, Uuid taskID,
                                           flight::CompletionSignal signal) {
  // The signal, a parameter, releases the waiting callers when this frame goes away, however the task
  // ends: after the outcome below was applied, or without it when the frame is torn down.
  static_cast<void>(signal);
  std::optional<ModelCatalogSnapshot> snapshot;
  std::exception_ptr error;
  try {
    snapshot = co_await repository->fetchModels();
  } catch (...) {
    error = std::current_exception();
  }
  if (token.isAlive()) store->finishFlight(generation, taskID, std::move(snapshot), std::move(error));
}

void ProviderCatalogStore::finishFlight(std::uint64_t generation, const Uuid& taskID,
                                        std::optional<ModelCatalogSnapshot> snapshot,
                                        std::exception_ptr error) {
  // Cleared or replaced meanwhile: the outcome belongs to nobody.
  if (generation != generation_ || !flight_ || flight_->taskID != taskID) return;
  if (snapshot) {
    setProperty(models_, std::move(snapshot->models));
    setProperty(observedAt_, std::optional<WallTime>(snapshot->observedAt));
    setProperty(hasLoaded_, true);
    ++revision_;
    notifyObservers();
    setPropertyAlways(lastError_, std::exception_ptr());
    setProperty(retryAt_, std::optional<WallTime>());
  } else if (!isCancellation(error)) {
    setPropertyAlways(lastError_, error);
    setProperty(retryAt_, flight::retryTimeOf(error));
  }
  flight_.reset();
  setProperty(isLoading_, false);
}

void ProviderCatalogStore::clear() {
  ++generation_;
  if (flight_) {
    flight_->task.cancel();
    flight_.reset();
  }
  setProperty(models_, std::vector<ModelDescriptor>());
  setProperty(observedAt_, std::optional<WallTime>());
  setProperty(hasLoaded_, false);
  setProperty(isLoading_, false);
  setPropertyAlways(lastError_, std::exception_ptr());
  setProperty(retryAt_, std::optional<WallTime>());
  ++revision_;
  notifyObservers();
}

}  // namespace glossweave
