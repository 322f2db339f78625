#pragma once

// Small pieces shared by the catalogue and usage caches.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async_value.h"

namespace glossweave::flight {

// Completes an AsyncValue when destroyed (unless moved from). A flight's task takes one as a parameter,
// so the callers waiting on the flight are released when the task ends, also when its frame is torn
// down without running to the end.
class CompletionSignal {
 public:
  explicit CompletionSignal(AsyncValue<> value) : value_(std::move(value)) {}
  CompletionSignal(CompletionSignal&& other) noexcept
      : value_(other.value_), armed_(std::exchange(other.armed_, false)) {}
  CompletionSignal& operator=(CompletionSignal&&) = delete;
  ~CompletionSignal() {
    if (armed_) value_.complete();
  }

 private:
  AsyncValue<> value_;
  bool armed_ = true;
};

// The text shown for a failed refresh: the error's own localised description when it has one, else
// the text of `fallbackKey` in the table "Errors". Nothing without an error.
std::optional<std::string> refreshErrorMessage(const std::exception_ptr& error, std::string_view fallbackKey);

// The retry time of a ProviderFailure; nothing for any other error or a failure without one.
std::optional<std::chrono::system_clock::time_point> retryTimeOf(const std::exception_ptr& error);

}  // namespace glossweave::flight
