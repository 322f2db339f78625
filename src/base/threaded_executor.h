#pragma once

// An executor with a thread and a loop of its own, on the real clocks.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>

#include "base/executor.h"

namespace glossweave {

// Runs posts in order and timers by due time (then order made) on one dedicated thread.
//
// stop() (or destruction) ends the loop: the item running at that moment finishes, then everything
// still queued (posts and timers) is dropped without running, destroyed on the executor's own
// thread, and the thread is joined. Posts made from then on are dropped too. The executor counts as
// gone for its references (and sequence checks) only once its thread has ended: until then a check
// from any other thread fails. Never stop or destroy it from its own thread.
class ThreadedExecutor final : public Executor {
 public:
  ThreadedExecutor();
  ~ThreadedExecutor() override;

  // Ends the thread as destruction does, leaving the object in place for those that still hold it
  // (their posts are dropped). Idempotent.
  void stop();

  void post(Work work) override;
  TimerHandle postAfter(Duration delay, Work work) override;
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct TimerKey {
    MonotonicTime due;
    std::uint64_t order;
    auto operator<=>(const TimerKey&) const = default;
  };

  void run();
  void dropAll(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> posts_;
  std::map<TimerKey, std::shared_ptr<TimerSlot>> timers_;
  std::uint64_t nextOrder_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  // References are detached once the thread ended; posts dropped before that wait here, since
  // destroying them where a reference posts them (under its lock) could post again.
  bool detached_ = false;
  std::deque<Work> dropped_;
  std::thread thread_;
};

}  // namespace glossweave
