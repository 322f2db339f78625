#pragma once

// Coroutine tasks.
//
//   // Parameters by value: references may dangle by the time the task resumes.
//   Task<int> fetchCount(std::string url) {
//     co_await sleepFor(std::chrono::milliseconds(180));  // on the executor's monotonic clock
//     auto fetch = [url](CancellationToken token) { return blockingGet(url, token); };
//     std::string body = co_await onWorker(std::move(fetch));
//     co_return parse(body);
//   }
//   TaskHandle<int> handle = spawn(mainExecutor, fetchCount(url));
//   handle.cancel();
//
// Rules:
// - A Task is lazy: nothing runs until it is spawned or awaited. `co_await task` runs the child on
//   the current executor at once and yields its value or rethrows its exception; long chains and
//   loops of awaits do not grow the stack.
// - spawn() starts a root task on an executor (always later, through post()). The root frame and
//   every child frame it awaits are destroyed as soon as the task finishes. Dropping the
//   TaskHandle does NOT cancel the task ("fire and forget" is fine); call cancel() for that.
// - Cancellation is structured: a child shares its parent's token. A cancelled sleepFor() wakes at
//   once with CancelledError; onWorker()'s callable can watch the token to abort blocking I/O.
//   Other awaits do not check by themselves: use `co_await checkCancellation()` or the token.
// - A task suspended on something that can no longer wake it (its executor was destroyed, a
//   pending AsyncValue was dropped) is destroyed when the last such reference goes: frames never
//   leak. Its handle then reports done with CancelledError.
// - Re-check staleness tokens after every co_await: the world may have moved on.
//
// Two traps of C++ coroutines (both seen here, under AddressSanitizer):
// - A coroutine lambda keeps only a pointer to its closure: its captures die with the closure.
//   `spawn(executor, [&] () -> Task<void> {...}())` reads freed memory after the first suspension.
//   Make tasks from functions or members taking parameters BY VALUE, or keep the closure alive
//   (a named local in a test, a member) for as long as the task runs.
// - g++ 12 destroys twice any temporary of AGGREGATE type (a struct without constructors, a lambda
//   with by-value captures) that has a non-trivial destructor and is made inside a full
//   expression containing `co_await`: `co_await send(Request{url})`, `co_await onWorker([url] {...})`.
//   Build such values as named locals first, then `co_await send(std::move(request))`,
//   `co_await onWorker(std::move(work))`.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/cancellation.h"
#include "base/executor.h"
#include "base/worker_pool.h"

namespace glossweave {

template <typename T = void>
class Task;
template <typename T = void>
class TaskHandle;

namespace detail {

// The result of a task: nothing yet, a value, or an exception.
struct VoidValue {};
template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, VoidValue, T>;
template <typename T>
using Outcome = std::variant<std::monostate, StoredValue<T>, std::exception_ptr>;

template <typename T>
T takeOutcome(Outcome<T>& outcome) {
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(outcome));
}

// What a TaskHandle sees: whether the task ended and how.
template <typename T>
struct Completion {
  std::atomic<bool> done{false};
  Outcome<T> outcome;
};

// The state of one spawned task: its executor, its cancellation and its root coroutine frame,
// which it owns until the task finishes. Held strongly by whatever can resume the task (a queued
// post, a timer, a worker job, an AsyncValue waiter list), so the frame lives exactly as long as
// something can still resume it.
class RootState : public std::enable_shared_from_this<RootState> {
 public:
  RootState(Executor& executor, CancellationSource cancellation)
      : executor_(&executor), executorRef_(executor.ref()), cancellation_(std::move(cancellation)) {}
  virtual ~RootState() = default;
  RootState(const RootState&) = delete;
  RootState& operator=(const RootState&) = delete;

  // Only valid on the executor's own thread, while the task runs.
  Executor& executor() const { return *executor_; }
  const ExecutorRef& executorRef() const { return executorRef_; }
  CancellationToken token() const { return cancellation_.token(); }

 protected:
  Executor* executor_;
  ExecutorRef executorRef_;
  CancellationSource cancellation_;
};

template <typename T>
class TypedRootState final : public RootState {
 public:
  TypedRootState(Executor& executor, CancellationSource cancellation, std::coroutine_handle<> frame,
                 std::shared_ptr<Completion<T>> completion)
      : RootState(executor, std::move(cancellation)), frame_(frame), completion_(std::move(completion)) {}

  ~TypedRootState() override {
    if (frame_) {
      // Nothing can resume the task any more: tear it down and report it as cancelled.
      std::exchange(frame_, {}).destroy();
      completion_->outcome = std::make_exception_ptr(CancelledError());
      completion_->done.store(true, std::memory_order_release);
    }
  }

  // Called from the root frame's final suspension; the frame destroys itself right after.
  void finish(Outcome<T>&& outcome) {
    frame_ = {};
    completion_->outcome = std::move(outcome);
    completion_->done.store(true, std::memory_order_release);
  }

 private:
  std::coroutine_handle<> frame_;
  std::shared_ptr<Completion<T>> completion_;
};

// One suspension of a task. Several parties may race to wake it (a timer and a cancellation, a
// worker and a cancellation...): the first to claim() it resumes the task; the others do nothing.
class Suspension {
 public:
  Suspension(std::shared_ptr<RootState> root, std::coroutine_handle<> handle)
      : root_(std::move(root)), handle_(handle) {}

  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // Resumes on the calling thread, which must be the task's executor.
  void resumeHere() { handle_.resume(); }
  // Resumes through the task's executor. If the executor is gone, the task is dropped.
  static void post(std::shared_ptr<Suspension> self) {
    const ExecutorRef& ref = self->root_->executorRef();
    ref.post([self = std::move(self)] { self->resumeHere(); });
  }

 private:
  std::shared_ptr<RootState> root_;
  std::coroutine_handle<> handle_;
  std::atomic<bool> claimed_{false};
};

class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }
  RootState& root() const { return *root_; }

  std::coroutine_handle<> continuation_;
  // While the awaiting parent is still inside its await_suspend, a child that finishes returns to
  // it instead of resuming it: the parent then simply continues, so loops over children that
  // finish at once run in constant stack even where the compiler does not turn the transfer into
  // a tail call (unoptimised builds).
  bool parentSuspended_ = false;
  bool finishedInline_ = false;
  RootState* root_ = nullptr;
};

template <typename T>
class PromiseResult : public PromiseBase {
 public:
  void return_value(T value) { outcome_.template emplace<1>(std::move(value)); }
  Outcome<T> outcome_;
};

template <>
class PromiseResult<void> : public PromiseBase {
 public:
  void return_void() { outcome_.emplace<1>(); }
  Outcome<void> outcome_;
};

// Makes a suspension of the awaiting coroutine.
template <typename Promise>
std::shared_ptr<Suspension> suspend(std::coroutine_handle<Promise> handle) {
  return std::make_shared<Suspension>(handle.promise().root().shared_from_this(), handle);
}

template <typename T>
std::shared_ptr<Completion<T>> start(Executor& executor, Task<T> task, CancellationSource cancellation);

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  class promise_type : public detail::PromiseResult<T> {
   public:
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    void unhandled_exception() noexcept { this->outcome_ = std::current_exception(); }

    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> handle) noexcept {
        promise_type& promise = handle.promise();
        if (promise.continuation_) {
          if (promise.parentSuspended_) return promise.continuation_;
          promise.finishedInline_ = true;
          return std::noop_coroutine();
        }
        // A root task: hand the outcome to its handle and free the frame.
        static_cast<detail::TypedRootState<T>&>(promise.root()).finish(std::move(promise.outcome_));
        handle.destroy();
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() const noexcept { return !child; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> parent) {
      promise_type& promise = child.promise();
      promise.continuation_ = parent;
      promise.root_ = &parent.promise().root();
      // Runs the child to its first suspension or to its end. Executors are serial, so nothing
      // can resume the child before this returns.
      child.resume();
      if (promise.finishedInline_) return false;
      promise.parentSuspended_ = true;
      return true;
    }
    T await_resume() { return detail::takeOutcome<T>(child.promise().outcome_); }
  };

  // Runs the task as a child of the awaiting task, sharing its executor and cancellation.
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  template <typename U>
  friend std::shared_ptr<detail::Completion<U>> detail::start(Executor&, Task<U>, CancellationSource);

  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

// Watches a spawned task. Copyable; dropping it neither cancels nor leaks the task.
template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation (thread-safe; no effect once the task has ended).
  void cancel() const { cancellation_.cancel(); }
  bool isCancelled() const { return cancellation_.isCancelled(); }
  // True once the task has ended: returned, thrown, or been torn down.
  bool isDone() const { return completion_ && completion_->done.load(std::memory_order_acquire); }
  // The task's value, or its exception rethrown. Only once isDone(); moves the value out.
  T get() const { return detail::takeOutcome<T>(completion_->outcome); }

  explicit operator bool() const { return completion_ != nullptr; }

 private:
  template <typename U>
  friend TaskHandle<U> spawn(Executor&, Task<U>);
  TaskHandle(std::shared_ptr<detail::Completion<T>> completion, CancellationSource cancellation)
      : completion_(std::move(completion)), cancellation_(std::move(cancellation)) {}

  std::shared_ptr<detail::Completion<T>> completion_;
  CancellationSource cancellation_;
};

namespace detail {
template <typename T>
std::shared_ptr<Completion<T>> start(Executor& executor, Task<T> task, CancellationSource cancellation) {
  auto completion = std::make_shared<Completion<T>>();
  auto frame = std::exchange(task.handle_, {});
  auto root = std::make_shared<TypedRootState<T>>(executor, std::move(cancellation), frame, completion);
  frame.promise().root_ = root.get();
  auto suspension = std::make_shared<Suspension>(std::move(root), frame);
  suspension->claim();
  Suspension::post(std::move(suspension));
  return completion;
}
}  // namespace detail

// Starts the task on the executor (it begins on a later turn of the executor, never inside spawn).
// Thread-safe. The task's cancellation is its own: it does not inherit the spawner's.
template <typename T>
TaskHandle<T> spawn(Executor& executor, Task<T> task) {
  CancellationSource cancellation;
  auto completion = detail::start(executor, std::move(task), cancellation);
  return TaskHandle<T>(std::move(completion), std::move(cancellation));
}

namespace detail {

class SleepAwaiter {
 public:
  explicit SleepAwaiter(Duration delay) : delay_(delay) {}

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> handle) {
    RootState& root = handle.promise().root();
    CancellationToken token = root.token();
    if (token.isCancelled()) {
      cancelled_ = true;
      return false;
    }
    auto suspension = suspend(handle);
    timer_ = root.executor().postAfter(delay_, [suspension] {
      if (suspension->claim()) suspension->resumeHere();
    });
    registration_ = token.onCancel([this, weak = std::weak_ptr(suspension)] {
      auto suspension = weak.lock();
      if (!suspension || !suspension->claim()) return;
      // Claimed: this frame stays alive and suspended until the posted resumption runs.
      cancelled_ = true;
      timer_.cancel();
      Suspension::post(std::move(suspension));
    });
    return true;
  }
  void await_resume() const {
    if (cancelled_) throw CancelledError();
  }

 private:
  Duration delay_;
  bool cancelled_ = false;
  TimerHandle timer_;
  CancellationRegistration registration_;
};

// Where onWorker() and runOn() run their callable, and how they read its failure.
struct OnWorkerPool {
  // Blocking work that cancellation aborts (through the token or by closing what it waits on): a
  // failure after cancellation is that abort.
  static constexpr bool failureAfterCancellationIsAbort = true;
  void submit(Work job) const { WorkerPool::shared().submit(std::move(job)); }
};
struct OnExecutor {
  // Work on another object's executor is not aborted by the awaiting task's cancellation: its
  // failure is its own.
  static constexpr bool failureAfterCancellationIsAbort = false;
  Executor* executor;
  void submit(Work job) const { executor->post(std::move(job)); }
};

// Runs a callable at `Place` and resumes the awaiting task on its own executor with the result.
template <typename Place, typename F>
class OffloadAwaiter {
  static constexpr bool takesToken = std::is_invocable_v<F&, CancellationToken>;
  using Result = typename std::conditional_t<takesToken, std::invoke_result<F&, CancellationToken>,
                                             std::invoke_result<F&>>::type;

 public:
  OffloadAwaiter(Place place, F function) : place_(place), function_(std::move(function)) {}

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> handle) {
    token_ = handle.promise().root().token();
    if (token_.isCancelled()) {
      outcome_ = std::make_exception_ptr(CancelledError());
      return false;
    }
    // The job holds the suspension, which keeps this frame (and so this awaiter) alive. Should the
    // place drop the job (an executor destroyed first), the task is torn down with it.
    place_.submit([this, suspension = suspend(handle)]() mutable {
      run();
      if (suspension->claim()) Suspension::post(std::move(suspension));
    });
    return true;
  }
  Result await_resume() { return takeOutcome<Result>(outcome_); }

 private:
  void run() noexcept {
    try {
      if constexpr (std::is_void_v<Result>) {
        invoke();
        outcome_.template emplace<1>();
      } else {
        outcome_.template emplace<1>(invoke());
      }
    } catch (...) {
      outcome_ = Place::failureAfterCancellationIsAbort && token_.isCancelled()
                     ? std::make_exception_ptr(CancelledError())
                     : std::current_exception();
    }
  }
  Result invoke() {
    if constexpr (takesToken)
      return function_(token_);
    else
      return function_();
  }

  Place place_;
  F function_;
  CancellationToken token_;
  Outcome<Result> outcome_;
};

template <typename F>
using WorkerAwaiter = OffloadAwaiter<OnWorkerPool, F>;
template <typename F>
using RunOnAwaiter = OffloadAwaiter<OnExecutor, F>;

// Reads something from the awaiting task without suspending it.
template <typename Read>
class PeekAwaiter {
 public:
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> handle) noexcept {
    result_ = Read()(handle.promise().root());
    return false;
  }
  decltype(auto) await_resume() const { return Read::finish(result_); }

 private:
  typename Read::Type result_{};
};

struct ReadExecutor {
  using Type = Executor*;
  Type operator()(RootState& root) const noexcept { return &root.executor(); }
  static Executor& finish(Type executor) noexcept { return *executor; }
};
struct ReadCancellation {
  using Type = CancellationToken;
  Type operator()(RootState& root) const noexcept { return root.token(); }
  static CancellationToken finish(const Type& token) noexcept { return token; }
};
struct CheckCancellation {
  using Type = bool;
  Type operator()(RootState& root) const noexcept { return root.token().isCancelled(); }
  static void finish(Type cancelled) {
    if (cancelled) throw CancelledError();
  }
};

}  // namespace detail

// `co_await sleepFor(d)`: resumes after `d` on the task executor's monotonic clock. Throws
// CancelledError at once when the task is or becomes cancelled.
inline detail::SleepAwaiter sleepFor(Duration delay) {
  return detail::SleepAwaiter(delay);
}

// `co_await onWorker(fn)`: runs the blocking callable on a worker thread and resumes on the task's
// own executor with its result; its exception propagates. The callable may take a
// CancellationToken (the task's) to abort blocking I/O through onCancel(). Throws CancelledError
// without running the callable if the task is already cancelled, and in place of the callable's
// exception when the task was cancelled meanwhile (that failure is the abort). The task waits for
// the callable to return even when cancelled; a value returned despite cancellation is kept.
template <typename F>
detail::WorkerAwaiter<F> onWorker(F function) {
  return detail::WorkerAwaiter<F>(detail::OnWorkerPool{}, std::move(function));
}

// `co_await runOn(executor, fn)`: onWorker() for work that must run on `executor` (an object's own
// serial executor) rather than on a worker thread. One difference: the callable's exception
// propagates as it is, also when the task was cancelled meanwhile (work on another object's executor
// is not the task's to abort). If `executor` is destroyed before running the callable, the awaiting
// task is torn down.
template <typename F>
detail::RunOnAwaiter<F> runOn(Executor& executor, F function) {
  return detail::RunOnAwaiter<F>(detail::OnExecutor{&executor}, std::move(function));
}

// `Executor& executor = co_await currentExecutor();` the executor the task runs on.
inline detail::PeekAwaiter<detail::ReadExecutor> currentExecutor() {
  return {};
}

// `CancellationToken token = co_await currentCancellation();` the task's cancellation token.
inline detail::PeekAwaiter<detail::ReadCancellation> currentCancellation() {
  return {};
}

// `co_await checkCancellation();` throws CancelledError if the task is cancelled; never suspends.
inline detail::PeekAwaiter<detail::CheckCancellation> checkCancellation() {
  return {};
}

// `co_await yieldTurn();` goes on in a later turn of the task's executor, after what was posted to it
// meanwhile: a loop whose awaits finish at once (data already waiting) then never holds the executor
// (the interface thread) for all of its rounds.
inline Task<void> yieldTurn() {
  Executor& executor = co_await currentExecutor();
  auto nothing = [] {};
  co_await runOn(executor, nothing);
}

// Paces a loop on a shared executor (the interface thread) by time rather than by round: the loop
// asks `if (pacer.due()) co_await pacer.yield();` after each round, and gives the executor a turn once
// it has held it for a slice since its last one. A fast loop then neither holds the executor for long
// (a key, a signal or a frame waits at most about a slice) nor pays a turn for every small round.
// Real time, not the executor's clock: it measures how long the thread was held.
class TurnPacer {
 public:
  static constexpr std::chrono::steady_clock::duration kDefaultSlice = std::chrono::milliseconds(5);

  explicit TurnPacer(std::chrono::steady_clock::duration slice = kDefaultSlice)
      : slice_(slice), since_(std::chrono::steady_clock::now()) {}

  bool due() const { return std::chrono::steady_clock::now() - since_ >= slice_; }

  Task<void> yield() {
    co_await yieldTurn();
    since_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::duration slice_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace glossweave
