#pragma once

// Two small awaitables the capture needs and base/task.h does not offer:
// - runOn(executor, fn): runs a callable on another serial executor (an object's own executor) and
//   resumes on the awaiting task's executor with its result.
// - CompletionSignal<T>: a one-shot result that waiters await WITHOUT being woken by their own
//   cancellation (a cancelled caller still waits for work that only notes the cancellation).

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/task.h"

namespace glossweave {

namespace detail {

template <typename F>
class RunOnAwaiter {
  using Result = std::invoke_result_t<F&>;

 public:
  RunOnAwaiter(Executor& target, F function) : target_(&target), function_(std::move(function)) {}

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> handle) {
    if (handle.promise().root().token().isCancelled()) {
      outcome_ = std::make_exception_ptr(CancelledError());
      return false;
    }
    // The posted work holds the suspension, which keeps this frame alive; if the target executor
    // is destroyed first, the work is dropped and the task torn down.
    target_->post([this, suspension = suspend(handle)]() mutable {
      run();
      if (suspension->claim()) Suspension::post(std::move(suspension));
    });
    return true;
  }
  Result await_resume() { return takeOutcome<Result>(outcome_); }

 private:
  void run() noexcept {
    try {
      if constexpr (std::is_void_v<Result>) {
        function_();
        outcome_.template emplace<1>();
      } else {
        outcome_.template emplace<1>(function_());
      }
    } catch (...) {
      outcome_ = std::current_exception();
    }
  }

  Executor* target_;
  F function_;
  Outcome<Result> outcome_;
};

}  // namespace detail

// `co_await runOn(executor, fn)`. Build `fn` as a named local first (see task.h's g++ 12 trap).
template <typename F>
detail::RunOnAwaiter<F> runOn(Executor& executor, F function) {
  return detail::RunOnAwaiter<F>(executor, std::move(function));
}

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
