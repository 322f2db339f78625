#pragma once

// Running a coroutine on an object's own executor. The account session and the key exchange each
// keep their state on one executor and touch it only there; their public operations hop there
// first, whatever executor the caller runs on, and the caller resumes on its own executor.

#include <exception>
#include <utility>

#include "base/async_value.h"
#include "base/task.h"

namespace glossweave {

namespace detail {
template <typename T>
Task<void> forwardOutcome(Task<T> task, AsyncValue<T> result) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.complete();
    } else {
      result.complete(co_await std::move(task));
    }
  } catch (...) {
    result.fail(std::current_exception());
  }
}
}  // namespace detail

// Awaits `task` on `actor`: directly when the caller already runs there, otherwise as a task spawned
// on `actor` whose outcome is handed back. Cancelling the caller cancels that task.
template <typename T>
Task<T> runOnActor(Executor& actor, Task<T> task) {
  Executor& here = co_await currentExecutor();
  if (&here == &actor) co_return co_await std::move(task);
  AsyncValue<T> result;
  TaskHandle<void> handle = spawn(actor, detail::forwardOutcome(std::move(task), result));
  const CancellationToken token = co_await currentCancellation();
  const auto registration = token.onCancel([handle] { handle.cancel(); });
  co_return co_await result.wait();
}

}  // namespace glossweave
