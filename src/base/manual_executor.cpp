#include "base/manual_executor.h"

#include <vector>

namespace glossweave {

namespace {
// 2026-01-01T00:00:00Z.
constexpr auto defaultWallTime = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
}  // namespace

ManualExecutor::ManualExecutor()
    : monotonicNow_(MonotonicTime{} + std::chrono::hours(1000)),
      wallNow_(WallTime{defaultWallTime}),
      ownerThread_(std::this_thread::get_id()) {}

ManualExecutor::~ManualExecutor() {
  detachReferences();
  dropAll();
}

void ManualExecutor::dropAll() {
  // Destroying work may destroy coroutine frames whose clean-up posts or cancels timers again, so
  // keep emptying until nothing is left; posts made meanwhile are dropped.
  for (;;) {
    std::deque<Work> posts;
    std::map<TimerKey, std::shared_ptr<TimerSlot>> timers;
    {
      std::lock_guard lock(mutex_);
      shuttingDown_ = true;
      if (posts_.empty() && timers_.empty()) return;
      posts.swap(posts_);
      timers.swap(timers_);
    }
    posts.clear();
    // A timer's work is shared with its handle, which a frame may hold: take it out so that the
    // frame and the work do not keep each other alive.
    for (auto& [key, slot] : timers) slot->cancel();
  }
}

void ManualExecutor::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (!shuttingDown_) {
      posts_.push_back(std::move(work));
      posted_.notify_all();
      return;
    }
  }
  // Dropped outside the lock (see dropAll).
}

TimerHandle ManualExecutor::postAfter(Duration delay, Work work) {
  auto slot = std::make_shared<TimerSlot>(std::move(work));
  std::unique_lock lock(mutex_);
  if (shuttingDown_) {
    lock.unlock();
    slot->cancel();
    return TimerHandle(slot);
  }
  if (delay < Duration::zero()) delay = Duration::zero();
  timers_.emplace(TimerKey{monotonicNow_ + delay, nextOrder_++}, slot);
  posted_.notify_all();
  return TimerHandle(std::move(slot));
}

MonotonicTime ManualExecutor::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return monotonicNow_;
}

WallTime ManualExecutor::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallNow_;
}

bool ManualExecutor::isCurrent() const {
  return std::this_thread::get_id() == ownerThread_ || runningOnThisThread() == this;
}

void ManualExecutor::setWallTime(WallTime time) {
  std::lock_guard lock(mutex_);
  wallNow_ = time;
}

bool ManualExecutor::runOne(std::unique_lock<std::mutex>& lock) {
  Work work;
  if (!posts_.empty()) {
    work = std::move(posts_.front());
    posts_.pop_front();
  } else {
    while (!timers_.empty() && timers_.begin()->first.due <= monotonicNow_) {
      auto slot = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      work = slot->take();
      if (work) break;  // an empty slot was cancelled: look further
    }
    if (!work) return false;
  }
  lock.unlock();
  {
    RunningScope running(this);
    work();
    work = nullptr;  // destroyed while still marked as running here
  }
  lock.lock();
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t count = 0;
  std::unique_lock lock(mutex_);
  while (runOne(lock)) ++count;
  return count;
}

std::size_t ManualExecutor::advance(Duration duration) {
  std::size_t count = 0;
  std::unique_lock lock(mutex_);
  const MonotonicTime target = monotonicNow_ + std::max(duration, Duration::zero());
  for (;;) {
    if (runOne(lock)) {
      ++count;
      continue;
    }
    // Nothing ready now: jump to the next timer within reach, skipping cancelled ones.
    while (!timers_.empty() && !timers_.begin()->second->isPending()) timers_.erase(timers_.begin());
    if (timers_.empty() || timers_.begin()->first.due > target) break;
    const MonotonicTime due = timers_.begin()->first.due;
    wallNow_ += std::chrono::duration_cast<WallTime::duration>(due - monotonicNow_);
    monotonicNow_ = due;
  }
  wallNow_ += std::chrono::duration_cast<WallTime::duration>(target - monotonicNow_);
  monotonicNow_ = target;
  return count;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, Duration realTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + realTimeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (runOne(lock)) continue;
    if (posted_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (runOne(lock)) continue;
      lock.unlock();
      return done();
    }
  }
}

bool ManualExecutor::hasPendingWork() const {
  std::lock_guard lock(mutex_);
  if (!posts_.empty()) return true;
  for (const auto& [key, slot] : timers_)
    if (slot->isPending()) return true;
  return false;
}

std::optional<Duration> ManualExecutor::nextTimerDelay() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, slot] : timers_)
    if (slot->isPending()) return key.due - monotonicNow_;
  return std::nullopt;
}

}  // namespace glossweave
