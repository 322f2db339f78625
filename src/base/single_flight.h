#pragma once

// A single flight: one piece of work whose one result many callers wait on together.
//
//   SingleFlight<Token> refresh_;                       // a member of an executor-bound owner
//
//   std::optional<SingleFlight<Token>::Joined> flight = refresh_.running();
//   if (!flight) flight = refresh_.start(executor_, [&](SingleFlight<Token>::ID id) {
//     return runRefresh(weakSelf, id);                 // applies its own outcome, under `id`
//   });
//   Token token = co_await flight->wait();
//
// The work runs as a task of its own, never on a caller's: a caller that is cancelled stops waiting
// at once and leaves the work running for the others, and the work's outcome is produced (and can be
// applied by the work itself) whether or not anyone still waits. The work learns its identifier so
// that it can tell, when it ends, whether it is still the owner's current flight (finish(id)).
//
// Not thread-safe: the owner calls it on its own executor. Waiting works from any executor.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/async_value.h"
#include "base/executor.h"
#include "base/task.h"

namespace glossweave {

template <typename T = void>
class SingleFlight {
 public:
  using ID = std::uint64_t;

  // One flight as its callers see it. Copyable.
  class Joined {
   public:
    ID id() const { return id_; }
    // `co_await joined.wait()`: the work's value, or its error rethrown (CancelledError when the work
    // was cancelled or torn down). A cancelled waiter stops at once with CancelledError.
    auto wait() const { return result_.wait(); }
    bool isComplete() const { return result_.isComplete(); }

   private:
    friend class SingleFlight;
    Joined(ID id, AsyncValue<T> result) : id_(id), result_(std::move(result)) {}
    ID id_;
    AsyncValue<T> result_;
  };

  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;
  // Forgets the running flight without cancelling it: its task goes on and settles its waiters.
  ~SingleFlight() = default;

  // The flight in progress (started and neither finished nor cancelled), if any.
  std::optional<Joined> running() const {
    if (!current_) return std::nullopt;
    return Joined(current_->id, current_->result);
  }
  bool isRunning() const { return current_.has_value(); }
  // Whether `id` names the flight in progress.
  bool isCurrent(ID id) const { return current_ && current_->id == id; }

  // Starts a new flight: `makeWork(id)` makes its task, which is spawned on `executor` (it begins on a
  // later turn). A flight still in progress is replaced, not cancelled: it goes on for its own
  // waiters but is no longer current.
  template <typename MakeWork>
  Joined start(Executor& executor, MakeWork&& makeWork) {
    const ID id = ++lastID_;
    AsyncValue<T> result;
    Task<T> work = std::forward<MakeWork>(makeWork)(id);
    TaskHandle<void> task = spawn(executor, drive(std::move(work), SettleOnDestroy<T>(result)));
    current_ = Current{id, result, std::move(task)};
    return Joined(id, std::move(result));
  }

  // Ends flight `id` as the current one (its work applied its outcome); returns false, and changes
  // nothing, when `id` is no longer current.
  bool finish(ID id) {
    if (!isCurrent(id)) return false;
    current_.reset();
    return true;
  }

  // Forgets the flight in progress without cancelling it: it goes on and settles its own waiters, but
  // is no longer current.
  void forget() { current_.reset(); }

  // Cancels the flight in progress and forgets it; its waiters fail with CancelledError once its task
  // has ended.
  void cancel() {
    if (!current_) return;
    current_->task.cancel();
    current_.reset();
  }

 private:
  struct Current {
    ID id;
    AsyncValue<T> result;
    TaskHandle<void> task;
  };

  // The guard, a parameter, settles the result when this frame goes away, however the task ends.
  static Task<void> drive(Task<T> work, SettleOnDestroy<T> settle) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        settle.value().complete();
      } else {
        settle.value().complete(co_await std::move(work));
      }
    } catch (...) {
      settle.value().fail(std::current_exception());
    }
  }

  std::optional<Current> current_;
  ID lastID_ = 0;
};

}  // namespace glossweave
