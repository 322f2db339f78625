#pragma once

// Weak references for callbacks that may outlive their owner ("held weakly").
//
//   class Controller {
//     WeakGuard guard_;   // declare it LAST, so it dies first
//     void start() { store.onChange = guard_.wrap([this] { refresh(); }); }
//   };
//
// Objects already owned by a shared_ptr can use std::weak_ptr instead.

#include <memory>
#include <type_traits>
#include <utility>

namespace glossweave {

// Tells whether the guard that made it is still alive. Copyable.
class WeakToken {
 public:
  WeakToken() = default;
  bool isAlive() const { return !alive_.expired(); }
  explicit operator bool() const { return isAlive(); }

 private:
  friend class WeakGuard;
  explicit WeakToken(std::weak_ptr<void> alive) : alive_(std::move(alive)) {}
  std::weak_ptr<void> alive_;
};

// Owned by an object; its tokens die with it (or on revokeAll()). Main-thread use: a token is
// checked and the owner used on the same thread that destroys the owner.
class WeakGuard {
 public:
  WeakGuard() : alive_(std::make_shared<char>()) {}
  WeakGuard(const WeakGuard&) = delete;
  WeakGuard& operator=(const WeakGuard&) = delete;

  WeakToken token() const { return WeakToken(alive_); }

  // Invalidates every token handed out so far; later tokens are alive again.
  void revokeAll() { alive_ = std::make_shared<char>(); }

  // Wraps a callable so that it does nothing once the guard is gone. Callables returning a value
  // give a default-constructed one in that case.
  template <typename F>
  auto wrap(F function) const {
    return [token = token(), function = std::move(function)](auto&&... args) mutable {
      using Result = std::invoke_result_t<F&, decltype(args)...>;
      if (!token.isAlive()) {
        if constexpr (std::is_void_v<Result>)
          return;
        else
          return Result{};
      }
      return function(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<char> alive_;
};

}  // namespace glossweave
