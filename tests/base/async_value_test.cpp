/*
 * Lets coroutines wait on one shared value and checks how their wait ends: by completion, failure,
 * cancellation, or the loss of the value itself. Most tests spawn waitFor(), which writes its
 * outcome into a Seen, and run a manual executor step by step, so that a waiter resumed too early
 * is noticed. One test adds a threaded executor and completes the value from a third thread.
 */
#include "base/async_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "base/threaded_executor.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// What one waiter saw.
struct Seen {
  // Stays empty both while waiting and after an error; resumed tells the two apart.
  std::optional<std::string> value;
  std::string error;
  bool resumed = false;
};

// The value is taken by copy, and copies share one state, so the frame keeps that state alive. The
// Seen is only pointed to and must outlive the task. CancelledError is itself a std::exception and
// has to be caught first.
Task<void> waitFor(AsyncValue<std::string> value, Seen* seen) {
  try {
    seen->value = co_await value.wait();
  } catch (const CancelledError&) {
    seen->error = "cancelled";
  } catch (const std::exception& error) {
    seen->error = error.what();
  }
  seen->resumed = true;
}

class AsyncValueTest : public ::testing::Test {
 protected:
  ManualExecutor executor;
  AsyncValue<std::string> value;
};

TEST_F(AsyncValueTest, EveryWaiterGetsTheOneValueAndACancelledWaiterLeavesAlone) {
  Seen first, cancelled, last;
  spawn(executor, waitFor(value, &first));
  auto cancelledHandle = spawn(executor, waitFor(value, &cancelled));
  spawn(executor, waitFor(value, &last));
  executor.runUntilIdle();
  // This run brings all three waiters to their suspension; without it the cancel below would hit
  // one that had not begun to wait.
  EXPECT_FALSE(first.resumed);

  cancelledHandle.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(cancelled.resumed);
  EXPECT_EQ(cancelled.error, "cancelled");
  EXPECT_FALSE(first.resumed);
  EXPECT_FALSE(value.isComplete());

  EXPECT_TRUE(value.complete("token-1"));
  EXPECT_FALSE(value.complete("token-2"));  // one shot
  EXPECT_FALSE(first.resumed) << "waiters resume on their executor, not inside complete()";
  executor.runUntilIdle();
  EXPECT_EQ(first.value, "token-1");
  EXPECT_EQ(last.value, "token-1");
  // The completion must not reach a waiter that has already left with an error.
  EXPECT_FALSE(cancelled.value);

  Seen late;  // a waiter arriving after completion gets the value at once
  spawn(executor, waitFor(value, &late));
  executor.runUntilIdle();
  EXPECT_EQ(late.value, "token-1");
}

TEST_F(AsyncValueTest, FailureReachesEveryWaiter) {
  Seen a, b;
  spawn(executor, waitFor(value, &a));
  spawn(executor, waitFor(value, &b));
  executor.runUntilIdle();
  EXPECT_TRUE(value.fail(std::make_exception_ptr(std::runtime_error("refresh failed"))));
  // Failing uses up the same single shot as completing.
  EXPECT_FALSE(value.complete("too late"));
  executor.runUntilIdle();
  EXPECT_EQ(a.error, "refresh failed");
  EXPECT_EQ(b.error, "refresh failed");
}

TEST_F(AsyncValueTest, AlreadyCancelledWaiterDoesNotWait) {
  Seen seen;
  auto handle = spawn(executor, waitFor(value, &seen));
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(seen.error, "cancelled");
}

TEST_F(AsyncValueTest, CompletedFromAnotherThreadResumesEachWaiterOnItsOwnExecutor) {
  ThreadedExecutor other;
  Seen onManual, onOther;
  std::thread::id otherThread, resumedOnOther;
  // Captures live in the lambda object, not in the coroutine frame, so the lambda is a named local
  // that outlasts the task.
  auto onOtherTask = [&]() -> Task<void> {
    otherThread = std::this_thread::get_id();
    co_await waitFor(value, &onOther);
    resumedOnOther = std::this_thread::get_id();
  };
  auto otherHandle = spawn(other, onOtherTask());
  spawn(executor, waitFor(value, &onManual));
  executor.runUntilIdle();

  // The other waiter may reach its wait before or after this completion; both must end the same
  // way. After the join, complete() has returned, and the manual waiter still has not resumed.
  std::thread([value = value] { value.complete("from a worker"); }).join();
  EXPECT_FALSE(onManual.resumed);
  ASSERT_TRUE(executor.runUntil([&] { return onManual.resumed; }));
  EXPECT_EQ(onManual.value, "from a worker");
  while (!otherHandle.isDone()) std::this_thread::sleep_for(1ms);
  // Read only once the task is done, since the other thread writes these variables.
  EXPECT_EQ(onOther.value, "from a worker");
  EXPECT_EQ(resumedOnOther, otherThread);
}

TEST_F(AsyncValueTest, VoidValues) {
  AsyncValue<> done;
  int resumed = 0;
  auto waiter = [&]() -> Task<void> {
    co_await done.wait();
    ++resumed;
  };
  spawn(executor, waiter());
  spawn(executor, waiter());
  executor.runUntilIdle();
  EXPECT_EQ(resumed, 0);
  done.complete();
  executor.runUntilIdle();
  EXPECT_EQ(resumed, 2);
}

TEST(AsyncValueLifetimeTest, DroppingAnUncompletedValueTearsDownItsWaiters) {
  ManualExecutor executor;
  // A probe for the frame's lifetime: the pointer is moved into the frame, so the weak pointer
  // expires when the frame is destroyed.
  auto resources = std::make_shared<int>(0);
  std::weak_ptr<int> watch = resources;
  TaskHandle<void> handle;
  {
    AsyncValue<int> never;
    // The frame refers to the value without holding a copy, as a single flight's callers do.
    auto waiter = [](const AsyncValue<int>* value, std::shared_ptr<int> held) -> Task<void> {
      (void)held;
      co_await value->wait();
    };
    // waitFor() would not do here: its frame holds a copy, and never would not be the last
    // reference. This lambda captures nothing, so the frame does not depend on it after the block.
    handle = spawn(executor, waiter(&never, std::move(resources)));
    executor.runUntilIdle();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "the waiting frame must not outlive every reference to the value";
  // The handle outlives the frame and reports the torn-down wait as a cancellation.
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), CancelledError);
}

}  // namespace
}  // namespace glossweave
