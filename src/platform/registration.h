#pragma once

// A registration with the desktop (an observer, an event monitor) that lasts while this object lives.

#include <functional>
#include <utility>

namespace glossweave {

// Calls its cancel function once, on reset() or destruction. Movable, not copyable.
class [[nodiscard]] PlatformRegistration {
 public:
  PlatformRegistration() = default;
  explicit PlatformRegistration(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  PlatformRegistration(PlatformRegistration&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  PlatformRegistration& operator=(PlatformRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  ~PlatformRegistration() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace glossweave
