/*
 * Implements the shared state behind timers, executor references and the per-thread record of the
 * running executor. An Executor and its references share an anchor, whose pointer is cleared when
 * the executor goes away. RunningScope saves and restores the thread's record, so scopes must end
 * in reverse order.
 */
#include "base/executor.h"

namespace glossweave {

namespace {
thread_local Executor* runningExecutor = nullptr;
}  // namespace

Work TimerSlot::take() {
  // The swap under the lock lets either the firing or the cancelling side get the work, never
  // both.
  std::lock_guard lock(mutex_);
  return std::exchange(work_, nullptr);
}

bool TimerSlot::isPending() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(work_);
}

void TimerHandle::cancel() {
  if (slot_) slot_->cancel();
}

bool ExecutorRef::post(Work work) const {
  if (!anchor_) return false;
  {
    // The lock stays held during post(), so detachReferences() waits and the executor cannot
    // disappear midway.
    std::lock_guard lock(anchor_->mutex);
    if (anchor_->executor != nullptr) {
      anchor_->executor->post(std::move(work));
      return true;
    }
  }
  // The executor is gone: the work is destroyed here, outside the lock, since destroying it may
  // destroy coroutine frames whose clean-up posts again.
  return false;
}

bool ExecutorRef::isCurrentOrGone() const {
  if (!anchor_) return true;
  std::lock_guard lock(anchor_->mutex);
  return anchor_->executor == nullptr || anchor_->executor->isCurrent();
}

Executor::Executor() : anchor_(std::make_shared<ExecutorRef::Anchor>()) {
  anchor_->executor = this;
}

Executor::~Executor() {
  detachReferences();
}

void Executor::detachReferences() {
  std::lock_guard lock(anchor_->mutex);
  anchor_->executor = nullptr;
}

Executor* Executor::runningOnThisThread() {
  return runningExecutor;
}

Executor::RunningScope::RunningScope(Executor* executor) : previous_(runningExecutor) {
  runningExecutor = executor;
}

Executor::RunningScope::~RunningScope() {
  runningExecutor = previous_;
}

}  // namespace glossweave
