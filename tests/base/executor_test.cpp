/*
 * Checks the order, timing and lifetime of work given to executors. The manual executor runs work
 * on the test's thread and moves a virtual clock only when told to, so its tests can state exact
 * times. The threaded one runs on a thread of its own, so its tests line up with it through
 * promises instead. Both must destroy, not run, what is pending when they go, and an ExecutorRef
 * must then refuse new work. The last test has jobs on a worker pool wait for each other.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "base/threaded_executor.h"
#include "base/worker_pool.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

class ManualExecutorTest : public ::testing::Test {
 protected:
  // Records the order in which work ran, with the virtual time it saw.
  Work record(std::string name) {
    // The clock is read when the work runs, not when record() is called, so "x@180" means that x
    // ran at 180 ms.
    return
        [this, name] { log.push_back(name + "@" + std::to_string((executor.monotonicNow() - start) / 1ms)); };
  }
  ManualExecutor executor;
  // Initialized from executor, which therefore has to be declared before it.
  MonotonicTime start = executor.monotonicNow();
  std::vector<std::string> log;
};

TEST_F(ManualExecutorTest, PostsRunInOrderOnlyWhenRun) {
  executor.post(record("a"));
  executor.post([this] {
    log.push_back("b");
    executor.post(record("d"));  // posted while running: still runs in this round, after c
  });
  executor.post(record("c"));
  EXPECT_TRUE(log.empty());
  // The count includes "d", which was not yet posted when the run began.
  EXPECT_EQ(executor.runUntilIdle(), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"a@0", "b", "c@0", "d@0"}));
  EXPECT_EQ(executor.runUntilIdle(), 0u);
  // Running work takes no virtual time; the clock waits for advance().
  EXPECT_EQ(executor.monotonicNow(), start);
}

TEST_F(ManualExecutorTest, AdvanceRunsTimersByDueTimeThenOrderMade) {
  executor.postAfter(60s, record("60s"));
  executor.postAfter(180ms, record("first-180ms"));
  executor.postAfter(1800ms, record("1.8s"));
  executor.postAfter(180ms, record("second-180ms"));
  executor.postAfter(0ms, record("zero"));
  executor.postAfter(-5ms, record("negative"));  // treated as due now

  // Timers due now run without an advance, the negative delay after the zero one because it was
  // made later.
  executor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"zero@0", "negative@0"}));
  // One millisecond short of the first two timers; the next step completes 2 s in all.
  executor.advance(179ms);
  EXPECT_EQ(log.size(), 2u);
  executor.advance(2s - 179ms);
  // Each timer sees its own due time, not the 2 s at which the advance ends.
  EXPECT_EQ(log, (std::vector<std::string>{"zero@0", "negative@0", "first-180ms@180", "second-180ms@180",
                                           "1.8s@1800"}));
  EXPECT_EQ(executor.monotonicNow() - start, 2s);
  // 2 s and 58 s make exactly 60 s: a timer due at the very end of an advance still runs.
  executor.advance(58s);
  EXPECT_EQ(log.back(), "60s@60000");
}

TEST_F(ManualExecutorTest, WorkPostedByATimerRunsBeforeLaterTimers) {
  executor.postAfter(10ms, [this] {
    log.push_back("timer@10");
    executor.post(record("post-from-timer"));
    executor.postAfter(5ms, record("timer-from-timer"));
  });
  executor.postAfter(20ms, record("late"));
  // The timer made at 10 ms is due at 10 + 5 = 15, so it must slip in before the one at 20
  // although the advance was already under way.
  executor.advance(1s);
  EXPECT_EQ(log,
            (std::vector<std::string>{"timer@10", "post-from-timer@10", "timer-from-timer@15", "late@20"}));
}

TEST_F(ManualExecutorTest, CancelledTimersNeverRun) {
  auto cancelled = executor.postAfter(10ms, record("cancelled"));
  auto kept = executor.postAfter(10ms, record("kept"));
  EXPECT_TRUE(cancelled.isPending());
  cancelled.cancel();
  cancelled.cancel();  // harmless twice
  EXPECT_FALSE(cancelled.isPending());
  executor.advance(10ms);
  EXPECT_EQ(log, std::vector<std::string>{"kept@10"});
  EXPECT_FALSE(kept.isPending());
  kept.cancel();  // after firing: no effect
  EXPECT_FALSE(executor.hasPendingWork());
}

TEST_F(ManualExecutorTest, DroppingATimerHandleDoesNotCancel) {
  executor.postAfter(1s, record("kept"));
  // The delay counts from the current virtual time and is empty when no timer is left.
  EXPECT_EQ(executor.nextTimerDelay(), std::optional<Duration>(1s));
  executor.advance(1s);
  EXPECT_EQ(log, std::vector<std::string>{"kept@1000"});
  EXPECT_EQ(executor.nextTimerDelay(), std::nullopt);
}

TEST_F(ManualExecutorTest, WallClockMovesWithAdvanceAndCanBeSet) {
  const WallTime wallStart = executor.wallNow();
  WallTime seenByTimer;
  executor.postAfter(90s, [&] { seenByTimer = executor.wallNow(); });
  executor.advance(2min);
  // The wall clock too stands at the timer's due time while it runs, not at the end of the
  // advance.
  EXPECT_EQ(seenByTimer - wallStart, 90s);
  EXPECT_EQ(executor.wallNow() - wallStart, 2min);

  const WallTime expiry =
      WallTime{} + std::chrono::sys_days{std::chrono::year{2030} / 6 / 1}.time_since_epoch();
  executor.setWallTime(expiry);
  executor.advance(1s);
  EXPECT_EQ(executor.wallNow(), expiry + 1s);
  EXPECT_EQ(executor.monotonicNow() - start, 2min + 1s);  // the monotonic clock is not affected
}

TEST_F(ManualExecutorTest, IsCurrentOnTheTestThreadOnly) {
  EXPECT_TRUE(executor.isCurrent());
  bool currentInsideWork = false;
  executor.post([&] { currentInsideWork = executor.isCurrent(); });
  executor.runUntilIdle();
  EXPECT_TRUE(currentInsideWork);
  // Starts as the opposite of what is expected, so the check cannot pass unless the thread wrote
  // to it.
  bool currentElsewhere = true;
  std::thread([&] { currentElsewhere = executor.isCurrent(); }).join();
  EXPECT_FALSE(currentElsewhere);
}

TEST_F(ManualExecutorTest, PostsFromOtherThreadsArriveInOrderPerThread) {
  constexpr int threads = 4, perThread = 200;
  // Four threads post, but the posted work runs on this thread inside runUntil(), so the vectors
  // need no lock.
  std::vector<std::vector<int>> seen(threads);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) executor.post([&, t, i] { seen[t].push_back(i); });
    });
  std::size_t total = 0;
  ASSERT_TRUE(executor.runUntil([&] {
    total = 0;
    for (auto& s : seen) total += s.size();
    return total == threads * perThread;
  }));
  for (auto& poster : posters) poster.join();
  // Order is promised within one posting thread; how the four mix is left open.
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), std::size_t{perThread});
    for (int i = 0; i < perThread; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST_F(ManualExecutorTest, RunUntilGivesUpAfterItsRealTimeout) {
  // The virtual clock stands still here, so the limit has to be measured in real time.
  EXPECT_FALSE(executor.runUntil([] { return false; }, 10ms));
}

TEST(ExecutorRefTest, DropsWorkOnceTheExecutorIsGone) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  ExecutorRef ref;
  {
    ManualExecutor executor;
    ref = executor.ref();
    EXPECT_TRUE(ref.post([] {}));
    executor.postAfter(1h, [token] {});  // pending work is destroyed with the executor
    // The closure of the pending timer now holds the last reference, so the weak pointer tells
    // whether the executor destroyed it.
    token.reset();
  }
  EXPECT_TRUE(watch.expired());
  bool ran = false;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> capturedWatch = captured;
  EXPECT_FALSE(ref.post([&ran, captured = std::move(captured)] { ran = true; }));
  EXPECT_FALSE(ran);
  // Refused work is destroyed along with what it captured, not kept for later.
  EXPECT_TRUE(capturedWatch.expired());
}

TEST(ThreadedExecutorTest, RunsPostsInOrderAndTimersByDueTimeOnItsOwnThread) {
  std::vector<std::string> log;
  std::promise<void> finished;
  std::thread::id ranOn;
  bool wasCurrent = false;
  {
    ThreadedExecutor executor;
    EXPECT_FALSE(executor.isCurrent());
    // Hold the loop until everything is queued, so that the order does not depend on scheduling.
    std::promise<void> gate;
    // A std::future can be moved but not copied, so Work has to accept callables that are
    // move-only.
    executor.post([opened = gate.get_future()]() mutable { opened.wait(); });
    // Made before the 1 ms timer but due after it, and last of all, so its promise marks the end
    // of the work.
    executor.postAfter(20ms, [&] {
      log.push_back("late timer");
      finished.set_value();
    });
    executor.postAfter(1ms, [&] { log.push_back("early timer"); });
    executor.post([&] {
      ranOn = std::this_thread::get_id();
      wasCurrent = executor.isCurrent();
      log.push_back("post 1");
    });
    executor.post([&] { log.push_back("post 2"); });
    gate.set_value();
    finished.get_future().wait();
  }
  // Timers may already be due when the gate opens; the posts still come first.
  EXPECT_EQ(log, (std::vector<std::string>{"post 1", "post 2", "early timer", "late timer"}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent);
}

TEST(ThreadedExecutorTest, DestructionDropsPendingWorkAndLaterPosts) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> timerRan = false;
  ExecutorRef ref;
  {
    ThreadedExecutor executor;
    ref = executor.ref();
    executor.postAfter(1h, [token, &timerRan] { timerRan = true; });
    token.reset();
    std::promise<void> idle;
    executor.post([&] { idle.set_value(); });
    // Shows that the loop is running and has handled work before it is destroyed; the one-hour
    // timer must not hold that up.
    idle.get_future().wait();
  }
  EXPECT_FALSE(timerRan);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ref.post([] {}));
}

TEST(ThreadedExecutorTest, CancelledTimerDoesNotRun) {
  std::atomic<bool> ran = false;
  std::promise<void> done;
  // Declared after the flag and the promise, so it is destroyed first and its thread cannot touch
  // them once they are gone.
  ThreadedExecutor executor;
  auto timer = executor.postAfter(5ms, [&] { ran = true; });
  timer.cancel();
  // Due 5 ms after the cancelled timer, so by the time it fires the other would have run.
  executor.postAfter(10ms, [&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, BlockingJobsDoNotWaitForEachOther) {
  // Every job waits until all have started: with a fixed small pool this would never finish.
  constexpr int jobs = 12;
  WorkerPool pool(2);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0, finished = 0;
  for (int i = 0; i < jobs; ++i)
    pool.submit([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      // Waiting releases the mutex, which lets the next job count itself; the twelfth makes the
      // condition true for all.
      changed.wait(lock, [&] { return started == jobs; });
      ++finished;
      changed.notify_all();
    });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return finished == jobs; });
}

}  // namespace
}  // namespace glossweave
