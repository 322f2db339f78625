/*
 * Keeps one model catalogue and decides when to fetch it again. refresh() joins a running flight
 * or starts one; the flight awaits the repository and hands its outcome to finishFlight(), which
 * applies it. clear() raises the generation, so an outcome that carries an older one is dropped.
 * State changes belong on the main executor, and a task tests its weak token before it uses the
 * store pointer.
 */
#include "core/providers/provider_catalog_store.h"

#include <utility>

#include "base/cancellation.h"
#include "core/providers/flight_support.h"

namespace glossweave {

ProviderCatalogStore::ProviderCatalogStore(Executor& mainExecutor,
                                           std::shared_ptr<ModelCatalogRepository> repository,
                                           Duration timeToLive, Clock now)
    : executor_(mainExecutor),
      sequence_(mainExecutor),
      repository_(std::move(repository)),
      timeToLive_(timeToLive),
      now_(now ? std::move(now) : Clock([&mainExecutor] { return mainExecutor.wallNow(); })) {}

ProviderCatalogStore::~ProviderCatalogStore() {
  sequence_.check();
  flight_.cancel();
}

std::optional<std::string> ProviderCatalogStore::errorMessage() const {
  return flight::refreshErrorMessage(lastError_, "catalog.refreshFailed");
}

bool ProviderCatalogStore::isStale() const {
  return !observedAt_ || now_() - *observedAt_ >= timeToLive_;
}

Task<void> ProviderCatalogStore::refresh(bool force) {
  // Not a coroutine itself: the task may first run after the store is gone, so it holds the store
  // only through the guard's token.
  return runRefresh(guard_.token(), this, force);
}

Task<void> ProviderCatalogStore::runRefresh(WeakToken token, ProviderCatalogStore* store, bool force) {
  if (!token.isAlive()) co_return;
  store->sequence_.check();
  std::optional<Flight::Joined> flight = store->flight_.running();
  // A flight in progress is joined, whatever `force`, the retry time or the catalogue's age say.
  if (!flight) {
    // Tested before `force`, so forcing does not shorten the wait. The comparison is strict: a
    // fetch may start at exactly the retry time.
    if (store->retryAt_ && store->now_() < *store->retryAt_) co_return;
    if (!force && !store->isStale()) co_return;
    // The flight takes its own copies of the token and the repository pointer, so the repository
    // stays alive for the fetch even if the store is destroyed.
    flight = store->flight_.start(store->executor_, [&](Flight::ID id) {
      return runFlight(token, store, store->repository_, store->generation_, id);
    });
    store->setProperty(store->isLoading_, true);
  }
  try {
    co_await flight->wait();
  } catch (const CancelledError&) {
    // The caller was cancelled (the flight goes on for the others), or the flight was abandoned.
  }
}

Task<void> ProviderCatalogStore::runFlight(WeakToken token, ProviderCatalogStore* store,
                                           std::shared_ptr<ModelCatalogRepository> repository,
                                           std::uint64_t generation, Flight::ID flightID) {
  std::optional<ModelCatalogSnapshot> snapshot;
  std::exception_ptr error;
  // Cancellation is caught here as well, so that finishFlight() still runs and can reset
  // isLoading_.
  try {
    snapshot = co_await repository->fetchModels();
  } catch (...) {
    error = std::current_exception();
  }
  if (token.isAlive()) store->finishFlight(generation, flightID, std::move(snapshot), std::move(error));
}

// A flight started in generation 0 that ends after one clear() finds generation 1 and changes
// nothing, not even isLoading_, which may by then belong to a newer flight.
void ProviderCatalogStore::finishFlight(std::uint64_t generation, Flight::ID flightID,
                                        std::optional<ModelCatalogSnapshot> snapshot,
                                        std::exception_ptr error) {
  sequence_.check();
  // Cleared or replaced meanwhile: the outcome belongs to nobody.
  if (generation != generation_ || !flight_.finish(flightID)) return;
  Update update = beginUpdate();
  if (snapshot) {
    setProperty(models_, std::move(snapshot->models));
    setProperty(observedAt_, std::optional<WallTime>(snapshot->observedAt));
    setProperty(hasLoaded_, true);
    ++revision_;
    // revision_ is raised without setProperty(), so the notification has to be requested by hand.
    notifyObservers();
    setPropertyAlways(lastError_, std::exception_ptr());
    setProperty(retryAt_, std::optional<WallTime>());
  } else if (!isCancellation(error)) {
    // The models and their observation time stay, so the old catalogue remains readable and goes
    // on ageing. The retry time is overwritten too: a failure without one removes an earlier one.
    setPropertyAlways(lastError_, error);
    setProperty(retryAt_, flight::retryTimeOf(error));
  }
  setProperty(isLoading_, false);
}

void ProviderCatalogStore::clear() {
  sequence_.check();
  Update update = beginUpdate();
  ++generation_;
  flight_.cancel();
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
