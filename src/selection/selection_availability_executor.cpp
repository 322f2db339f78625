#include "selection/selection_availability_executor.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace glossweave {

SelectionAvailabilityRunLoopExecutor::SelectionAvailabilityRunLoopExecutor() = default;

SelectionAvailabilityRunLoopExecutor::~SelectionAvailabilityRunLoopExecutor() {
  close(Work());
  detachReferences();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

bool SelectionAvailabilityRunLoopExecutor::isCurrent() const {
  std::lock_guard lock(mutex_);
  return started_ && std::this_thread::get_id() == threadId_;
}

bool SelectionAvailabilityRunLoopExecutor::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SelectionAvailabilityRunLoopExecutor::enqueue(Work command) {
  std::unique_lock lock(mutex_);
  if (closing_) {
    lock.unlock();
    return;  // dropped (destroyed outside the lock)
  }
  commands_.push_back(std::move(command));
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
  }
  wake_.notify_one();
}

TimerHandle SelectionAvailabilityRunLoopExecutor::postAfter(Duration delay, Work work) {
  auto slot = std::make_shared<TimerSlot>(std::move(work));
  std::lock_guard lock(mutex_);
  if (closing_) return TimerHandle(slot);
  timers_.emplace(TimerKey{monotonicNow() + delay, nextOrder_++}, slot);
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
  }
  wake_.notify_one();
  return TimerHandle(slot);
}

void SelectionAvailabilityRunLoopExecutor::close(Work final) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  closing_ = true;
  if (!started_) return;  // no thread: nothing will run
  commands_.push_back([this, final = std::move(final)]() mutable {
    if (final) final();
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  });
  wake_.notify_one();
}

void SelectionAvailabilityRunLoopExecutor::run() {
  // Linux limits thread names to 15 bytes; the full name stays in threadName.
  std::string shortName = std::string(threadName).substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
  // The utility class: below the interface's priority (failure to lower it is harmless).
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);

  RunningScope running(this);
  std::unique_lock lock(mutex_);
  while (!stopRequested_) {
    if (!commands_.empty()) {
      std::deque<Work> batch;
      batch.swap(commands_);
      lock.unlock();
      for (auto& command : batch) {
        command();
        command = nullptr;
      }
      lock.lock();
      continue;
    }
    if (!timers_.empty()) {
      auto first = timers_.begin();
      if (first->first.due <= monotonicNow()) {
        auto slot = first->second;
        timers_.erase(first);
        lock.unlock();
        if (Work work = slot->take()) work();
        lock.lock();
        continue;
      }
      wake_.wait_until(lock, first->first.due);
      continue;
    }
    wake_.wait(lock);
  }
  // Ended for good: drop what is left (outside the lock) and accept nothing more.
  closing_ = true;
  std::deque<Work> dropped;
  dropped.swap(commands_);
  auto timers = std::move(timers_);
  timers_.clear();
  lock.unlock();
}

void ManualSelectionAvailabilityExecutor::enqueue(Work command) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
  }
  executor_.post(std::move(command));
}

void ManualSelectionAvailabilityExecutor::close(Work final) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  if (final) executor_.post(std::move(final));
}

bool ManualSelectionAvailabilityExecutor::isClosing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

}  // namespace glossweave
