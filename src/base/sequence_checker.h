#pragma once

// Thread affinity, checked in debug builds: an object that lives on one executor (stores, caches,
// sessions) holds a SequenceChecker for that executor and checks it at the top of its operations,
// so that a call from any other thread fails at once instead of racing.
//
//   class Store {
//     SequenceChecker sequence_{executor};
//     void clear() { sequence_.check(); ... }
//   };
//
// A failed check reports the caller's function and place and aborts the process. Tests can install
// a failure handler instead (see ScopedSequenceFailureHandler). In builds with NDEBUG the checks
// compile to nothing.

#include <functional>
#include <source_location>

#include "base/executor.h"

namespace glossweave {

class SequenceChecker {
 public:
  // Called with the place of a failed check. Must not return normally unless it is a test's
  // recorder; by default the process is aborted.
  using FailureHandler = std::function<void(const std::source_location& where)>;

  explicit SequenceChecker(Executor& executor) : executor_(executor.ref()) {}

  // True when the caller runs on the object's executor, or that executor is gone: an object kept by
  // a task's frame is torn down with it on the thread that dropped it once its executor ended.
  bool calledOnValidSequence() const { return executor_.isCurrentOrGone(); }

#ifdef NDEBUG
  void check(const std::source_location& = std::source_location::current()) const {}
#else
  void check(const std::source_location& where = std::source_location::current()) const {
    if (!executor_.isCurrentOrGone()) fail(where);
  }
#endif

  // Replaces the failure handler (an empty one restores the default); returns the previous one.
  static FailureHandler setFailureHandler(FailureHandler handler);

 private:
  static void fail(const std::source_location& where);

  ExecutorRef executor_;
};

// Installs a failure handler for its lifetime (tests).
class ScopedSequenceFailureHandler {
 public:
  explicit ScopedSequenceFailureHandler(SequenceChecker::FailureHandler handler)
      : previous_(SequenceChecker::setFailureHandler(std::move(handler))) {}
  ~ScopedSequenceFailureHandler() { SequenceChecker::setFailureHandler(std::move(previous_)); }
  ScopedSequenceFailureHandler(const ScopedSequenceFailureHandler&) = delete;
  ScopedSequenceFailureHandler& operator=(const ScopedSequenceFailureHandler&) = delete;

 private:
  SequenceChecker::FailureHandler previous_;
};

}  // namespace glossweave
