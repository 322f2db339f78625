#pragma once

// CompletionSignal<T>: a one-shot result that waiters await WITHOUT being woken by their own
// cancellation (a cancelled caller still waits for work that only notes the cancellation).

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/task.h"

namespace glossweave {

// A one-shot value completed once (from the task's own executor or any thread) and awaited by any
// number of tasks; each waiter resumes through its own executor. Copies share one state.
template <typename T>
class CompletionSignal {
 public:
  CompletionSignal() : state_(std::make_shared<State>()) {}

  void complete(T value) const {
    std::vector<std::shared_ptr<detail::Suspension>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return;
      state_->value.emplace(std::move(value));
      waiters.swap(state_->waiters);
    }
    for (auto& waiter : waiters)
      if (waiter->claim()) detail::Suspension::post(std::move(waiter));
  }
  bool isComplete() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  struct Awaiter {
    std::shared_ptr<typename CompletionSignal::State> state;
    bool await_ready() {
      std::lock_guard lock(state->mutex);
      return state->value.has_value();
    }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle) {
      std::lock_guard lock(state->mutex);
      if (state->value) return false;
      state->waiters.push_back(detail::suspend(handle));
      return true;
    }
    T await_resume() {
      std::lock_guard lock(state->mutex);
      return *state->value;
    }
  };
  // Ignores the waiting task's cancellation.
  Awaiter wait() const { return Awaiter{state_}; }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::vector<std::shared_ptr<detail::Suspension>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace glossweave
