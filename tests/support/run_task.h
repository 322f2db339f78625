#pragma once

#include <gtest/gtest.h>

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

}  // namespace glossweave::testing
