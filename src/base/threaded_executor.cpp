#include "base/threaded_executor.h"

#include <cassert>
#include <exception>

#include "base/secret_memory.h"

namespace glossweave {

ThreadedExecutor::ThreadedExecutor() : thread_([this] { run(); }) {}

ThreadedExecutor::~ThreadedExecutor() {
  stop();
}

void ThreadedExecutor::stop() {
  if (isCurrent()) std::terminate();  // joining itself would never return
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Gone only now: while the thread still ran work, a check from another thread had to fail.
  detachReferences();
  std::unique_lock lock(mutex_);
  detached_ = true;
  while (!dropped_.empty()) {
    std::deque<Work> dropped;
    dropped.swap(dropped_);
    lock.unlock();
    dropped.clear();
    lock.lock();
  }
}

void ThreadedExecutor::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      posts_.push_back(std::move(work));
      wake_.notify_all();
      return;
    }
    if (!detached_) {
      dropped_.push_back(std::move(work));
      return;
    }
  }
  // Dropped outside the lock: destroying work may post again.
}

TimerHandle ThreadedExecutor::postAfter(Duration delay, Work work) {
  auto slot = std::make_shared<TimerSlot>(std::move(work));
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    slot->cancel();
    return TimerHandle(slot);
  }
  if (delay < Duration::zero()) delay = Duration::zero();
  timers_.emplace(TimerKey{monotonicNow() + delay, nextOrder_++}, slot);
  wake_.notify_all();
  return TimerHandle(std::move(slot));
}

void ThreadedExecutor::dropAll(std::unique_lock<std::mutex>& lock) {
  // Keep emptying: destroying work may destroy coroutine frames whose clean-up posts again.
  stopped_ = true;
  while (!posts_.empty() || !timers_.empty()) {
    std::deque<Work> posts;
    std::map<TimerKey, std::shared_ptr<TimerSlot>> timers;
    posts.swap(posts_);
    timers.swap(timers_);
    lock.unlock();
    posts.clear();
    for (auto& [key, slot] : timers) slot->cancel();
    timers.clear();
    lock.lock();
  }
}

void ThreadedExecutor::run() {
  RunningScope running(this);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Work work;
    if (!posts_.empty()) {
      work = std::move(posts_.front());
      posts_.pop_front();
    } else if (!timers_.empty()) {
      auto first = timers_.begin();
      if (first->first.due <= monotonicNow()) {
        auto slot = std::move(first->second);
        timers_.erase(first);
        work = slot->take();  // empty when cancelled
      } else if (!first->second->isPending()) {
        timers_.erase(first);
      } else {
        wake_.wait_until(lock, first->first.due);
      }
    } else {
      wake_.wait(lock);
    }
    if (work) {
      lock.unlock();
      work();
      work = nullptr;
      // The account session and the key exchange handle tokens and keys on such a thread.
      scrubStackAndRegisters();
      lock.lock();
    }
  }
  dropAll(lock);
}

}  // namespace glossweave
