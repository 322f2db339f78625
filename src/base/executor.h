#pragma once

// Executors: where work and coroutines run.
//
// Every observable object lives on one main executor and is touched only there. In the application
// that executor wraps the user-interface event loop; in tests it is a ManualExecutor with virtual
// clocks. Blocking work runs elsewhere (see task.h, onWorker) and posts its results back.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace glossweave {

using Duration = std::chrono::nanoseconds;
using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One unit of work posted to an executor.
using Work = std::move_only_function<void()>;

// The pending work of one timer, shared between the executor that runs it and the TimerHandle that
// may cancel it. Executor implementations create one per postAfter() and call take() when it falls
// due; an empty result means the timer was cancelled.
class TimerSlot {
 public:
  explicit TimerSlot(Work work) : work_(std::move(work)) {}

  // Removes and returns the work (empty once taken or cancelled). Thread-safe.
  Work take();
  // Drops the work without running it. Thread-safe; the work is destroyed on the calling thread.
  void cancel() { Work dropped = take(); }
  bool isPending() const;

 private:
  mutable std::mutex mutex_;
  Work work_;
};

// Cancels a timer made by Executor::postAfter. Dropping the handle does NOT cancel the timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerSlot> slot) : slot_(std::move(slot)) {}

  // Stops the timer from firing if it has not fired yet. Safe from any thread, and more than once.
  void cancel();
  // True until the timer has fired or been cancelled.
  bool isPending() const { return slot_ && slot_->isPending(); }

 private:
  std::shared_ptr<TimerSlot> slot_;
};

class Executor;

// A reference to an executor that may outlive it: posting through it after the executor is gone
// drops the work (destroying it on the posting thread) instead of touching freed memory. Worker
// threads use it to hand results back. Copyable; thread-safe.
class ExecutorRef {
 public:
  ExecutorRef() = default;

  // Posts the work if the executor still exists; returns whether it was handed to it (an executor
  // that is stopping, such as a ThreadedExecutor during stop(), drops what it is handed).
  bool post(Work work) const;
  // Whether the caller runs on the executor, or the executor is gone: then nothing runs on it any
  // more, and what is torn down after it (a task's frame dropped by the thread that would have woken
  // it) races with nothing there.
  bool isCurrentOrGone() const;
  explicit operator bool() const { return anchor_ != nullptr; }

 private:
  friend class Executor;
  struct Anchor {
    std::mutex mutex;
    Executor* executor = nullptr;
  };
  explicit ExecutorRef(std::shared_ptr<Anchor> anchor) : anchor_(std::move(anchor)) {}
  std::shared_ptr<Anchor> anchor_;
};

// A serial executor: work posted to it runs one item at a time, in the order posted.
// All members are thread-safe.
class Executor {
 public:
  Executor();
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the work on this executor soon, after the work posted before it.
  virtual void post(Work work) = 0;
  // Runs the work once `delay` has passed on this executor's monotonic clock. Timers falling due at
  // the same time run in the order they were made.
  virtual TimerHandle postAfter(Duration delay, Work work) = 0;

  // The executor's clocks: monotonic for delays, wall-clock for expiry and retry times.
  virtual MonotonicTime monotonicNow() const = 0;
  virtual WallTime wallNow() const = 0;

  // True when called from the thread that runs this executor's work.
  virtual bool isCurrent() const = 0;

  // A reference that turns into a no-op once this executor is destroyed.
  ExecutorRef ref() const { return ExecutorRef(anchor_); }

  // The executor whose work is running on the calling thread, if any.
  static Executor* runningOnThisThread();

 protected:
  // Derived destructors call this FIRST, so that posts through an ExecutorRef stop reaching a
  // half-destroyed object. Idempotent.
  void detachReferences();

  // Marks this executor as running on the current thread for the scope's life (nests).
  class RunningScope {
   public:
    explicit RunningScope(Executor* executor);
    ~RunningScope();
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

   private:
    Executor* previous_;
  };

 private:
  std::shared_ptr<ExecutorRef::Anchor> anchor_;
};

}  // namespace glossweave
