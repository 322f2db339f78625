#pragma once

// Where availability watching runs: one dedicated thread, fed through a locked mailbox, on which
// every accessibility call, observer callback and state change of the watching happens, so that the
// main executor never waits on another process.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/executor.h"
#include "base/manual_executor.h"

namespace glossweave {

// The worker's view of its executor. Commands run one by one in submission order; the executor the
// commands run on is also Executor::runningOnThisThread() while they run, so accessibility
// observers attached from a command deliver their callbacks there.
class SelectionAvailabilityExecuting {
 public:
  virtual ~SelectionAvailabilityExecuting() = default;
  // Any thread. Dropped once the executor is closing.
  virtual void enqueue(Work command) = 0;
  // Any thread. Accepts no more commands; runs `final` after everything already queued, then ends.
  virtual void close(Work final) = 0;
};

// The production executor: the thread "Glossweave selection metadata", started by the first
// command, at a lowered (utility) priority. Timers (postAfter) are supported for completeness.
class SelectionAvailabilityRunLoopExecutor final : public Executor, public SelectionAvailabilityExecuting {
 public:
  static constexpr const char* threadName = "Glossweave selection metadata";

  SelectionAvailabilityRunLoopExecutor();
  // Closes the mailbox with an empty final command and waits for the thread to end.
  ~SelectionAvailabilityRunLoopExecutor() override;

  void enqueue(Work command) override;
  void close(Work final) override;

  void post(Work work) override { enqueue(std::move(work)); }
  TimerHandle postAfter(Duration delay, Work work) override;
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool isCurrent() const override;

  // Whether the thread was ever started.
  bool started() const;

 private:
  struct TimerKey {
    MonotonicTime due;
    std::uint64_t order;
    auto operator<=>(const TimerKey&) const = default;
  };
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> commands_;
  std::map<TimerKey, std::shared_ptr<TimerSlot>> timers_;
  std::uint64_t nextOrder_ = 0;
  bool started_ = false;
  bool closing_ = false;
  bool stopRequested_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

// A deterministic stand-in for tests: commands are posts to a manual executor the test drives.
class ManualSelectionAvailabilityExecutor final : public SelectionAvailabilityExecuting {
 public:
  explicit ManualSelectionAvailabilityExecutor(ManualExecutor& executor) : executor_(executor) {}
  void enqueue(Work command) override;
  void close(Work final) override;
  bool isClosing() const;

 private:
  ManualExecutor& executor_;
  mutable std::mutex mutex_;
  bool closing_ = false;
};

}  // namespace glossweave
