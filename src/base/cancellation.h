#pragma once

// Cooperative cancellation shared by a task and everything it awaits.

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace glossweave {

// The error a cancelled await throws. It means "stop, nobody needs the result" and is never shown
// to the user.
class CancelledError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// True when the exception is a CancelledError.
bool isCancellation(const std::exception_ptr& error) noexcept;

// Keeps a cancellation callback registered while alive. Destroying it unregisters the callback; if
// the callback is running on another thread at that moment, the destructor waits for it to finish,
// so the callback may safely use objects that outlive the registration.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&&) noexcept = default;
  CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
  ~CancellationRegistration() = default;

  // Unregisters now.
  void reset() { callback_.reset(); }

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancellationRegistration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
  std::unique_ptr<Callback> callback_;
};

// Observes whether cancellation was requested. Cheap to copy; thread-safe. A default-constructed
// token is never cancelled.
class CancellationToken {
 public:
  CancellationToken() = default;
  explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

  bool isCancelled() const noexcept { return token_.stop_requested(); }
  // Throws CancelledError when cancelled.
  void throwIfCancelled() const {
    if (isCancelled()) throw CancelledError();
  }

  // Calls `callback` once when cancellation is requested, on the thread that requests it; at once,
  // on this thread, if it already was. Use it to abort blocking I/O. The callback must not block
  // for long and must not destroy its own registration.
  [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

  const std::stop_token& stopToken() const noexcept { return token_; }

 private:
  std::stop_token token_;
};

// Requests cancellation. Copies share one state.
class CancellationSource {
 public:
  CancellationSource() = default;

  // Runs every registered callback on the calling thread, once. Thread-safe; idempotent.
  void cancel() const noexcept { source_.request_stop(); }
  bool isCancelled() const noexcept { return source_.stop_requested(); }
  CancellationToken token() const noexcept { return CancellationToken(source_.get_token()); }

 private:
  // Copies share one state, so requesting through a const copy is still a shared, visible act.
  mutable std::stop_source source_;
};

}  // namespace glossweave
