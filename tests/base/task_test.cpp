#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "base/threaded_executor.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// Counts live coroutine frames through a local whose destructor runs when its frame is destroyed.
struct FrameCounter {
  static inline std::atomic<int> live{0};
  FrameCounter() { ++live; }
  ~FrameCounter() { --live; }
  FrameCounter(const FrameCounter&) = delete;
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { FrameCounter::live = 0; }
  void TearDown() override { EXPECT_EQ(FrameCounter::live, 0) << "coroutine frames left behind"; }
  ManualExecutor executor;
};

Task<int> answer() {
  FrameCounter counted;
  co_return 42;
}

Task<int> addOne(Task<int> inner) {
  FrameCounter counted;
  int value = co_await std::move(inner);
  co_return value + 1;
}

Task<void> fail() {
  FrameCounter counted;
  throw std::runtime_error("boom");
  co_return;
}

TEST_F(TaskTest, IsLazyAndStartsOnALaterTurnOfTheExecutor) {
  bool started = false;
  auto body = [&]() -> Task<void> {
    started = true;
    co_return;
  };
  Task<void> unstarted = body();
  EXPECT_FALSE(started);
  auto handle = spawn(executor, body());
  EXPECT_FALSE(started);
  EXPECT_FALSE(handle.isDone());
  executor.runUntilIdle();
  EXPECT_TRUE(started);
  EXPECT_TRUE(handle.isDone());
}

// A loop whose awaits finish at once (a stream's data already waiting) gives the executor's other work
// its turn at each yieldTurn(): posted work runs between the rounds, not after the last.
Task<void> roundsYielding(std::vector<std::string>* log) {
  for (int round = 0; round < 3; ++round) {
    log->push_back("round " + std::to_string(round));
    co_await yieldTurn();
  }
}

TEST_F(TaskTest, AYieldingLoopLetsWorkPostedMeanwhileRunBetweenItsRounds) {
  std::vector<std::string> log;
  auto handle = spawn(executor, roundsYielding(&log));
  executor.post([&] { log.push_back("a key"); });
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log.back(), "a key") << "the posted work waited for the whole loop";
}

// A paced loop yields by time: rounds quicker than the slice run on without a turn, and a round that
// held the executor for a slice gives posted work its turn before the next.
Task<void> roundsPaced(std::vector<std::string>* log, std::chrono::milliseconds roundTime) {
  TurnPacer pacer(std::chrono::milliseconds(20));
  for (int round = 0; round < 4; ++round) {
    log->push_back("round " + std::to_string(round));
    std::this_thread::sleep_for(roundTime);
    if (pacer.due()) co_await pacer.yield();
  }
}

TEST_F(TaskTest, APacedLoopGivesTheExecutorATurnOncePerSlice) {
  struct Case {
    std::chrono::milliseconds roundTime;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::chrono::milliseconds(0), {"round 0", "round 1", "round 2", "round 3", "a key"}},
      {std::chrono::milliseconds(25), {"round 0", "a key", "round 1", "round 2", "round 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roundTime.count());
    std::vector<std::string> log;
    auto handle = spawn(executor, roundsPaced(&log, c.roundTime));
    executor.post([&] { log.push_back("a key"); });
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(log, c.expected);
  }
}

TEST_F(TaskTest, AwaitsChildrenAndPropagatesValuesAndExceptions) {
  auto value = spawn(executor, addOne(addOne(answer())));
  auto failing = spawn(executor, []() -> Task<std::string> {
    FrameCounter counted;
    co_await fail();
    co_return "unreachable";
  }());
  auto caught = spawn(executor, []() -> Task<std::string> {
    try {
      co_await fail();
    } catch (const std::runtime_error& error) {
      co_return std::string("caught ") + error.what();
    }
    co_return "not thrown";
  }());
  executor.runUntilIdle();
  ASSERT_TRUE(value.isDone());
  EXPECT_EQ(value.get(), 44);
  ASSERT_TRUE(failing.isDone());
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(caught.get(), "caught boom");
}

TEST_F(TaskTest, ChildrenThatSuspendHandTheirOutcomeBackLater) {
  auto slowValue = []() -> Task<int> {
    FrameCounter counted;
    co_await sleepFor(1s);
    co_return 10;
  };
  auto slowFailure = []() -> Task<int> {
    FrameCounter counted;
    co_await sleepFor(2s);
    throw std::out_of_range("late");
  };
  auto parent = [&]() -> Task<std::string> {
    FrameCounter counted;
    int value = co_await slowValue();
    try {
      value += co_await slowFailure();
    } catch (const std::out_of_range& error) {
      co_return std::to_string(value) + " then " + error.what();
    }
    co_return "no failure";
  };
  auto handle = spawn(executor, parent());
  executor.advance(1s);
  EXPECT_FALSE(handle.isDone());
  executor.advance(2s);
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.get(), "10 then late");
}

TEST_F(TaskTest, LongChainsOfSynchronousChildrenDoNotGrowTheStack) {
  // A million awaits of children that finish without suspending would overflow the stack unless
  // each transfer is a tail call.
  auto loop = []() -> Task<long> {
    long total = 0;
    for (int i = 0; i < 1'000'000; ++i) total += co_await []() -> Task<int> { co_return 1; }();
    co_return total;
  };
  auto handle = spawn(executor, loop());
  executor.runUntilIdle();
  EXPECT_EQ(handle.get(), 1'000'000);
}

TEST_F(TaskTest, SleepFollowsTheExecutorsMonotonicClock) {
  std::vector<std::string> events;
  auto sleeper = [&](std::string name, Duration delay) -> Task<void> {
    FrameCounter counted;
    co_await sleepFor(delay);
    events.push_back(name);
  };
  spawn(executor, sleeper("long", 1800ms));
  spawn(executor, sleeper("short", 180ms));
  executor.runUntilIdle();
  EXPECT_TRUE(events.empty());
  const MonotonicTime start = executor.monotonicNow();
  executor.advance(179ms);
  EXPECT_TRUE(events.empty());
  executor.advance(1ms);
  EXPECT_EQ(events, std::vector<std::string>{"short"});
  executor.advance(10s);
  EXPECT_EQ(events, (std::vector<std::string>{"short", "long"}));
  EXPECT_EQ(executor.monotonicNow() - start, 10180ms);
}

TEST_F(TaskTest, CancellingASleepingTaskWakesItAtOnceWithCancelledError) {
  bool sawCancellation = false;
  bool continuedAfterSleep = false;
  auto task = [&]() -> Task<void> {
    FrameCounter counted;
    try {
      co_await sleepFor(600s);
      continuedAfterSleep = true;
    } catch (const CancelledError&) {
      sawCancellation = true;
      throw;
    }
  };
  auto handle = spawn(executor, task());
  executor.runUntilIdle();
  handle.cancel();
  executor.runUntilIdle();  // no virtual time passes
  EXPECT_TRUE(sawCancellation);
  EXPECT_FALSE(continuedAfterSleep);
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), CancelledError);
  EXPECT_FALSE(executor.hasPendingWork()) << "the timer of the cancelled sleep must be gone";
}

TEST_F(TaskTest, CancellationIsSharedWithAwaitedChildren) {
  auto child = []() -> Task<int> {
    FrameCounter counted;
    co_await sleepFor(60s);
    co_return 1;
  };
  int result = 0;
  auto task = [&]() -> Task<void> {
    try {
      result = co_await child();
    } catch (const CancelledError&) {
      result = -1;
    }
    // Still cancelled: a later sleep throws at once and so does an explicit check.
    EXPECT_THROW(co_await sleepFor(1s), CancelledError);
    EXPECT_THROW(co_await checkCancellation(), CancelledError);
    CancellationToken token = co_await currentCancellation();
    EXPECT_TRUE(token.isCancelled());
  };
  auto handle = spawn(executor, task());
  executor.advance(1s);
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(handle.isDone());
  EXPECT_NO_THROW(handle.get());
}

TEST_F(TaskTest, CancellingBeforeTheTaskStartsStillRunsItCancelled) {
  bool ran = false;
  auto task = [&]() -> Task<void> {
    ran = true;
    co_await sleepFor(1s);
  };
  auto handle = spawn(executor, task());
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_THROW(handle.get(), CancelledError);
}

TEST_F(TaskTest, DroppedHandleDoesNotCancel) {
  bool finished = false;
  auto task = [&]() -> Task<void> {
    FrameCounter counted;
    co_await sleepFor(5s);
    finished = true;
  };
  spawn(executor, task());
  executor.advance(5s);
  EXPECT_TRUE(finished);
}

TEST_F(TaskTest, CurrentExecutorIsTheOneTheTaskRunsOn) {
  Executor* seen = nullptr;
  auto task = [&]() -> Task<void> {
    Executor& current = co_await currentExecutor();
    seen = &current;
    EXPECT_TRUE(current.isCurrent());
  };
  spawn(executor, task());
  executor.runUntilIdle();
  EXPECT_EQ(seen, &executor);
}

TEST_F(TaskTest, OnWorkerRunsOffTheExecutorThreadAndResumesOnIt) {
  const auto testThread = std::this_thread::get_id();
  std::thread::id workerThread, resumedThread;
  auto task = [&]() -> Task<int> {
    FrameCounter counted;
    int value = co_await onWorker([&] {
      workerThread = std::this_thread::get_id();
      return 7;
    });
    resumedThread = std::this_thread::get_id();
    co_await onWorker([] {});  // void results work too
    co_return value * 6;
  };
  auto handle = spawn(executor, task());
  ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get(), 42);
  EXPECT_NE(workerThread, testThread);
  EXPECT_EQ(resumedThread, testThread);
}

TEST_F(TaskTest, OnWorkerPropagatesExceptions) {
  auto handle = spawn(executor, []() -> Task<int> {
    co_return co_await onWorker([]() -> int { throw std::invalid_argument("bad input"); });
  }());
  ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  EXPECT_THROW(handle.get(), std::invalid_argument);
}

TEST_F(TaskTest, CancellationReachesBlockingWorkThroughTheToken) {
  // The callable blocks like I/O would, and aborts when the token fires.
  std::promise<void> blocking;
  auto blockingStarted = blocking.get_future();
  auto task = [&]() -> Task<std::string> {
    FrameCounter counted;
    co_return co_await onWorker([&](CancellationToken token) -> std::string {
      std::mutex mutex;
      std::condition_variable aborted;
      bool abort = false;
      auto registration = token.onCancel([&] {
        std::lock_guard lock(mutex);
        abort = true;
        aborted.notify_all();
      });
      blocking.set_value();
      std::unique_lock lock(mutex);
      aborted.wait(lock, [&] { return abort; });
      throw std::runtime_error("transfer aborted");
    });
  };
  auto handle = spawn(executor, task());
  executor.runUntilIdle();
  blockingStarted.wait();
  handle.cancel();
  ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  // The abort's own error becomes the cancellation error.
  EXPECT_THROW(handle.get(), CancelledError);
}

TEST_F(TaskTest, OnWorkerDoesNotStartWhenAlreadyCancelled) {
  std::atomic<bool> ran = false;
  auto task = [&]() -> Task<void> { co_await onWorker([&] { ran = true; }); };
  auto handle = spawn(executor, task());
  handle.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), CancelledError);
  EXPECT_FALSE(ran);
}

TEST_F(TaskTest, RunOnRunsTheCallableOnTheGivenExecutorAndResumesOnTheTasksOwn) {
  ManualExecutor other;
  Executor* ranOn = nullptr;
  Executor* resumedOn = nullptr;
  auto task = [&]() -> Task<int> {
    FrameCounter counted;
    auto work = [&] {
      ranOn = Executor::runningOnThisThread();
      return 6;
    };
    int value = co_await runOn(other, std::move(work));
    resumedOn = Executor::runningOnThisThread();
    co_return value * 7;
  };
  auto handle = spawn(executor, task());
  executor.runUntilIdle();
  EXPECT_FALSE(handle.isDone());  // waits for `other` to run the callable
  other.runUntilIdle();
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.get(), 42);
  EXPECT_EQ(ranOn, &other);
  EXPECT_EQ(resumedOn, &executor);

  // An executor destroyed before running the callable tears the waiting task down.
  TaskHandle<int> orphaned;
  {
    ManualExecutor doomed;
    auto never = [] { return 1; };
    auto waitOnDoomed = [&]() -> Task<int> {
      FrameCounter counted;
      co_return co_await runOn(doomed, std::move(never));
    };
    orphaned = spawn(executor, waitOnDoomed());
    executor.runUntilIdle();
    EXPECT_FALSE(orphaned.isDone());
  }
  ASSERT_TRUE(orphaned.isDone());
  EXPECT_THROW(orphaned.get(), CancelledError);
}

TEST_F(TaskTest, RunOnKeepsTheCallablesOwnFailureWhenTheTaskWasCancelledMeanwhile) {
  // Unlike onWorker(), whose failure after cancellation is the abort the cancellation asked for.
  ManualExecutor other;
  auto task = [&]() -> Task<void> {
    FrameCounter counted;
    auto work = [] { throw std::invalid_argument("no such element"); };
    co_await runOn(other, std::move(work));
  };
  auto handle = spawn(executor, task());
  executor.runUntilIdle();
  handle.cancel();
  other.runUntilIdle();
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), std::invalid_argument);
}

TEST_F(TaskTest, DestroyingTheExecutorTearsDownSuspendedTasks) {
  auto waiting = []() -> Task<void> {
    FrameCounter counted;
    co_await addOne(answer());
    co_await sleepFor(600s);
  };
  // A parameter lives in the frame from the start, so it shows whether an unstarted frame is freed.
  auto neverStarted = [](std::shared_ptr<int> parameter) -> Task<void> {
    (void)parameter;
    co_return;
  };
  auto parameter = std::make_shared<int>(0);
  std::weak_ptr<int> unstartedFrame = parameter;
  TaskHandle<void> handle, unstarted;
  {
    ManualExecutor doomed;
    handle = spawn(doomed, waiting());
    doomed.advance(1s);
    unstarted = spawn(doomed, neverStarted(std::move(parameter)));
    EXPECT_EQ(FrameCounter::live, 1);
    EXPECT_FALSE(unstartedFrame.expired());
  }
  EXPECT_EQ(FrameCounter::live, 0);
  EXPECT_TRUE(unstartedFrame.expired());
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), CancelledError);
  ASSERT_TRUE(unstarted.isDone());
  EXPECT_THROW(unstarted.get(), CancelledError);
}

TEST_F(TaskTest, WorkerResultForADestroyedExecutorIsDroppedSafely) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto startedFuture = started.get_future();
  auto task = [&]() -> Task<int> {
    FrameCounter counted;
    auto blockUntilReleased = [&, released] {
      started.set_value();
      released.wait();
      return 1;
    };
    co_return co_await onWorker(std::move(blockUntilReleased));
  };
  TaskHandle<int> handle;
  {
    ManualExecutor doomed;
    handle = spawn(doomed, task());
    doomed.runUntilIdle();
    startedFuture.wait();
  }
  EXPECT_FALSE(handle.isDone());  // the worker still holds the task
  release.set_value();
  // The worker finds the executor gone, drops the resumption, and with it the frame.
  while (!handle.isDone()) std::this_thread::sleep_for(1ms);
  EXPECT_THROW(handle.get(), CancelledError);
}

TEST_F(TaskTest, RunsOnAThreadedExecutor) {
  ThreadedExecutor threaded;
  std::promise<std::thread::id> ranOn;
  auto future = ranOn.get_future();
  auto task = [&]() -> Task<int> {
    co_await sleepFor(1ms);
    int value = co_await onWorker([] { return 5; });
    ranOn.set_value(std::this_thread::get_id());
    co_return value;
  };
  auto handle = spawn(threaded, task());
  const auto thread = future.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  while (!handle.isDone()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handle.get(), 5);
}

TEST_F(TaskTest, CancellationRacingTimersAcrossThreadsEndsEveryTask) {
  // Cancels from the test thread while the executor's own thread fires the timers: whichever wins,
  // each task ends exactly once and no frame is left.
  ThreadedExecutor threaded;
  auto sleeper = [](Duration delay) -> Task<void> {
    FrameCounter counted;
    co_await sleepFor(delay);
  };
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < 200; ++i) {
    handles.push_back(spawn(threaded, sleeper(std::chrono::microseconds(i % 7 * 50))));
    if (i % 2 == 0) handles.back().cancel();
    if (i % 3 == 0) handles[i / 2].cancel();
  }
  for (auto& handle : handles) {
    while (!handle.isDone()) std::this_thread::sleep_for(100us);
    try {
      handle.get();
    } catch (const CancelledError&) {
    }
  }
}

}  // namespace
}  // namespace glossweave
