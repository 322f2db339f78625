#pragma once

#include <atomic>
#include <functional>

namespace glossweave {

// The cancellation of one open stream, shared by the stream's `cancel` closure and its chunk reader.
// Task cancellation and the owner's cancel arrive on arbitrary threads, hence the atomic flag (the
// reader checks it twice for every chunk, so it costs no lock).
class StreamCancellation {
 public:
  // `cancelTask` closes the exchange; it runs once per cancel() call, after the flag is set.
  explicit StreamCancellation(std::function<void()> cancelTask) : cancelTask_(std::move(cancelTask)) {}

  // Marks the stream cancelled (for good) and closes the exchange. Harmless when repeated.
  void cancel() {
    isCancelled_.store(true);
    if (cancelTask_) cancelTask_();
  }

  bool isCancelled() const { return isCancelled_.load(); }

  // When `taskCancelled`, marks the stream cancelled. Returns whether it is now cancelled (the caller
  // then closes the exchange).
  bool markIfTaskCancelled(bool taskCancelled) {
    if (taskCancelled) isCancelled_.store(true);
    return isCancelled_.load();
  }

 private:
  std::function<void()> cancelTask_;
  std::atomic<bool> isCancelled_{false};
};

}  // namespace glossweave
