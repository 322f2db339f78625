#pragma once

#include <functional>
#include <mutex>

namespace glossweave {

// The cancellation of one open stream, shared by the stream's `cancel` closure and its chunk reader.
// Task cancellation and the owner's cancel arrive on arbitrary threads, hence the lock.
class StreamCancellation {
 public:
  // `cancelTask` closes the exchange; it runs outside the lock, once per cancel() call.
  explicit StreamCancellation(std::function<void()> cancelTask) : cancelTask_(std::move(cancelTask)) {}

  // Marks the stream cancelled (for good) and closes the exchange. Harmless when repeated.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      isCancelled_ = true;
    }
    if (cancelTask_) cancelTask_();
  }

  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return isCancelled_;
  }

  // Under the lock: when `taskCancelled`, marks the stream cancelled. Returns whether it is now
  // cancelled (the caller then closes the exchange outside the lock).
  bool markIfTaskCancelled(bool taskCancelled) {
    std::lock_guard lock(mutex_);
    if (taskCancelled) isCancelled_ = true;
    return isCancelled_;
  }

 private:
  std::function<void()> cancelTask_;
  mutable std::mutex mutex_;
  bool isCancelled_ = false;
};

}  // namespace glossweave
