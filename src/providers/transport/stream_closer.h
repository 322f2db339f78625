#pragma once

#include <functional>
#include <utility>

namespace glossweave {

// Closes an open exchange when the reader leaves, whatever the way out.
class StreamCloser {
 public:
  explicit StreamCloser(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~StreamCloser() {
    if (cancel_) cancel_();
  }
  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace glossweave
