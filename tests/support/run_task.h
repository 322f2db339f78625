#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>

#include "base/manual_executor.h"
#include "base/task.h"

namespace glossweave::testing {

// Runs `task` on `executor` until it ends (waiting in real time for worker threads) and returns its
// value or rethrows its error.
template <typename T>
T runToEnd(ManualExecutor& executor, Task<T> task) {
  TaskHandle<T> handle = spawn(executor, std::move(task));
  EXPECT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  return handle.get();
}

// Runs ready work and waits in real time for work from worker threads until `done()`; moves virtual
// time to the next timer only when nothing else can happen. False when `deadline` (real time) passed.
inline bool runUntilAdvancing(ManualExecutor& executor, const std::function<bool()>& done,
                              std::chrono::seconds deadline = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  const auto giveUp = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    executor.runUntil([&] { return done() || executor.hasPendingWork(); }, 50ms);
    executor.runUntilIdle();
    if (done()) break;
    if (auto delay = executor.nextTimerDelay()) executor.advance(*delay);
  }
  return true;
}

}  // namespace glossweave::testing
