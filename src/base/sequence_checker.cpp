/*
 * Keeps one process-wide handler for failed sequence checks behind a mutex; a failure goes to it,
 * or is printed and aborts the process when none is set.
 */
#include "base/sequence_checker.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace glossweave {
namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

SequenceChecker::FailureHandler& handlerSlot() {
  static SequenceChecker::FailureHandler handler;
  return handler;
}

}  // namespace

SequenceChecker::FailureHandler SequenceChecker::setFailureHandler(FailureHandler handler) {
  std::lock_guard lock(handlerMutex());
  return std::exchange(handlerSlot(), std::move(handler));
}

void SequenceChecker::fail(const std::source_location& where) {
  // A copy lets the call run outside the lock, so a handler may itself call setFailureHandler()
  // without deadlocking.
  FailureHandler handler;
  {
    std::lock_guard lock(handlerMutex());
    handler = handlerSlot();
  }
  if (handler) {
    handler(where);
    return;
  }
  std::fprintf(stderr, "glossweave: %s called off the executor its object lives on (%s:%u)\n",
               where.function_name(), where.file_name(), static_cast<unsigned>(where.line()));
  // abort() need not flush stdio buffers.
  std::fflush(stderr);
  std::abort();
}

}  // namespace glossweave
