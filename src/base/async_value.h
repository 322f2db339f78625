#pragma once

// A shared one-shot result that concurrent callers wait on together. SingleFlight
// (single_flight.h) builds the single flight of the caches and the session on it; use that for
// "one shared result for many waiters" rather than writing one out again.
//
//   AsyncValue<Token> token;
//   spawn(executor, produce(token));           // completes it, on any thread
//   Token value = co_await token.wait();       // every waiter gets the same value (or error)

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"

namespace glossweave {

// Copies share one state (so even a const copy completes it): complete it through any copy, from
// any thread. Each waiter resumes on its
// own task's executor. A waiter whose task is cancelled stops waiting at once with CancelledError;
// the others keep waiting. If every copy is dropped before completion, the tasks still waiting are
// torn down (see task.h), not leaked; a waiting task that holds a copy itself keeps the value (and
// so itself) alive until it is completed.
template <typename T = void>
class AsyncValue {
  using Stored = detail::StoredValue<T>;

 public:
  AsyncValue() : state_(std::make_shared<State>()) {}

  // Completes with a value; returns false (and changes nothing) if already completed.
  bool complete(Stored value) const requires(!std::is_void_v<T>) {
    return settle(detail::Outcome<T>(std::in_place_index<1>, std::move(value)));
  }
  bool complete() const requires std::is_void_v<T> {
    return settle(detail::Outcome<T>(std::in_place_index<1>));
  }
  // Completes with an error; returns false if already completed.
  bool fail(std::exception_ptr error) const { return settle(detail::Outcome<T>(std::move(error))); }

  bool isComplete() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.index() != 0;
  }

  // `co_await value.wait()` yields a copy of the value or rethrows the error.
  auto wait() const { return Awaiter{state_, /*cancellable=*/true}; }
  // The same, but a cancelled task goes on waiting until the value is settled (or the value and the
  // waiting task are torn down). For a wait that must not end before another executor has finished
  // with something the waiter lent it.
  auto waitIgnoringCancellation() const { return Awaiter{state_, /*cancellable=*/false}; }

 private:
  struct Awaiter;
  struct Waiter {
    std::uint64_t id;
    std::shared_ptr<detail::Suspension> suspension;
    Awaiter* awaiter;
  };
  struct State {
    std::mutex mutex;
    detail::Outcome<T> outcome;  // immutable once set
    std::vector<Waiter> waiters;
    std::uint64_t nextId = 0;
  };

  struct Awaiter {
    // Weak while suspended, so that a dropped value does not keep waiting frames alive.
    std::weak_ptr<State> weakState;
    std::shared_ptr<State> state;  // set once completed
    bool cancellable = true;
    bool cancelled = false;
    CancellationRegistration registration;

    Awaiter(std::shared_ptr<State> s, bool isCancellable)
        : weakState(s), state(std::move(s)), cancellable(isCancellable) {}

    bool await_ready() {
      std::lock_guard lock(state->mutex);
      if (state->outcome.index() != 0) return true;
      return false;
    }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle) {
      CancellationToken token = handle.promise().root().token();
      auto suspension = detail::suspend(handle);
      std::uint64_t id;
      {
        // Kept outside the lock's scope: it may hold the last reference to the state.
        std::shared_ptr<State> keep = state;
        std::lock_guard lock(keep->mutex);
        if (keep->outcome.index() != 0) return false;
        if (cancellable && token.isCancelled()) {
          cancelled = true;
          return false;
        }
        id = keep->nextId++;
        keep->waiters.push_back({id, suspension, this});
        // Dropped before a completion on another thread can set it again.
        state.reset();
      }
      if (!cancellable) return true;
      registration = token.onCancel([this, id, weakSuspension = std::weak_ptr(suspension)] {
        auto suspension = weakSuspension.lock();
        if (!suspension || !suspension->claim()) return;
        cancelled = true;
        std::shared_ptr<detail::Suspension> removed;
        if (auto s = weakState.lock()) {
          std::lock_guard lock(s->mutex);
          std::erase_if(s->waiters, [&](const Waiter& waiter) {
            if (waiter.id != id) return false;
            removed = waiter.suspension;
            return true;
          });
        }
        detail::Suspension::post(std::move(suspension));
      });
      return true;
    }
    T await_resume() {
      if (cancelled) throw CancelledError();
      std::lock_guard lock(state->mutex);
      if constexpr (std::is_void_v<T>) {
        detail::Outcome<T> copy = state->outcome;
        detail::takeOutcome<T>(copy);
      } else {
        if (auto* error = std::get_if<std::exception_ptr>(&state->outcome)) std::rethrow_exception(*error);
        return std::get<1>(state->outcome);
      }
    }
  };

  bool settle(detail::Outcome<T> outcome) const {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->outcome.index() != 0) return false;
      state_->outcome = std::move(outcome);
      waiters.swap(state_->waiters);
    }
    for (auto& waiter : waiters) {
      if (!waiter.suspension->claim()) continue;
      // Claimed: the waiting frame cannot go away or resume before the posted resumption runs.
      waiter.awaiter->state = state_;
      detail::Suspension::post(std::move(waiter.suspension));
    }
    return true;
  }

  std::shared_ptr<State> state_;
};

// Settles an AsyncValue when destroyed, unless it was settled before: its waiters then fail with
// CancelledError. A task takes one as a parameter (it lives as long as the task's frame), so that the
// callers waiting on the task's result are released however the task ends, also when its frame is
// torn down without running to the end. Move-only.
template <typename T = void>
class SettleOnDestroy {
 public:
  explicit SettleOnDestroy(AsyncValue<T> value) : value_(std::move(value)) {}
  SettleOnDestroy(SettleOnDestroy&& other) noexcept
      : value_(other.value_), armed_(std::exchange(other.armed_, false)) {}
  SettleOnDestroy& operator=(SettleOnDestroy&&) = delete;
  ~SettleOnDestroy() {
    if (armed_) value_.fail(std::make_exception_ptr(CancelledError()));
  }

  const AsyncValue<T>& value() const { return value_; }

 private:
  AsyncValue<T> value_;
  bool armed_ = true;
};

}  // namespace glossweave
