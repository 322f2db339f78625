#pragma once

// The executor of tests: nothing runs until the test says so, and time is virtual.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/executor.h"

namespace glossweave {

// A serial executor driven by the test thread.
//
// - Posts run in the order made. Timers run by due time, then in the order made.
// - runUntilIdle() runs every post and every timer already due, including work those post, and
//   returns when nothing is ready. Time does not move.
// - advance(d) moves both virtual clocks forward by `d`, stopping at each timer's due time to run it
//   (and what it posts) in time order; monotonicNow() inside a timer equals its due time.
// - post() and postAfter() are safe from any thread; work posted from worker threads waits in the
//   queue until the test thread runs it (see runUntil()).
// - isCurrent() is true on the thread that created the executor (the test's "main thread") and
//   while it runs work.
// - Destroying the executor destroys pending work without running it (coroutine frames waiting on
//   it are destroyed, not leaked); later posts through an ExecutorRef are dropped.
class ManualExecutor final : public Executor {
 public:
  // Starts the monotonic clock at an arbitrary fixed point and the wall clock at 2026-01-01 00:00 UTC.
  ManualExecutor();
  ~ManualExecutor() override;

  void post(Work work) override;
  TimerHandle postAfter(Duration delay, Work work) override;
  MonotonicTime monotonicNow() const override;
  WallTime wallNow() const override;
  bool isCurrent() const override;

  // Runs ready work until none is left; returns how many items ran.
  std::size_t runUntilIdle();
  // Moves virtual time forward, running timers as they fall due; returns how many items ran.
  std::size_t advance(Duration duration);
  // Runs ready work, waiting in real time for work posted from other threads, until `done()` is true
  // (checked after each item and before each wait). Virtual time does not move. Returns false if
  // `realTimeout` passed first. For tests whose tasks wait on worker threads.
  bool runUntil(const std::function<bool()>& done, Duration realTimeout = std::chrono::seconds(30));

  // Sets the wall clock; later advances move it along with the monotonic clock.
  void setWallTime(WallTime time);

  // Whether anything is queued: a post, or a timer not yet cancelled.
  bool hasPendingWork() const;
  // Time until the earliest live timer, if any.
  std::optional<Duration> nextTimerDelay() const;

 private:
  struct TimerKey {
    MonotonicTime due;
    std::uint64_t order;
    auto operator<=>(const TimerKey&) const = default;
  };

  // Runs one ready item (a post first, else a timer due at the current time). The lock is released
  // while the work runs.
  bool runOne(std::unique_lock<std::mutex>& lock);
  void dropAll();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Work> posts_;
  std::map<TimerKey, std::shared_ptr<TimerSlot>> timers_;
  std::uint64_t nextOrder_ = 0;
  MonotonicTime monotonicNow_;
  WallTime wallNow_;
  std::thread::id ownerThread_;
  bool shuttingDown_ = false;
};

}  // namespace glossweave
