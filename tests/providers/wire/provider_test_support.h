#pragma once

// Small helpers shared by the back-end tests: running a task to its end on a manual executor and
// reading JSON literals as the back-ends' readers see them.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/manual_executor.h"
#include "base/task.h"
#include "core/domain/provider_failure.h"
#include "providers/wire/json_value.h"
#include "support/run_task.h"

namespace glossweave::testing {

inline JsonValue parseJson(std::string_view text) {
  return JsonValue(std::make_shared<const json::Document>(json::Document::parse(text)));
}

// The error a callable throws, as an exception pointer (null when it returns).
template <typename F>
std::exception_ptr errorOf(F&& function) {
  try {
    function();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The ProviderFailure inside `error`, or nothing when it holds something else.
inline std::optional<ProviderFailure> providerFailure(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const ProviderFailure& failure) {
    return failure;
  } catch (...) {
    return std::nullopt;
  }
}

inline std::optional<ProviderFailure::Kind> failureKind(const std::exception_ptr& error) {
  auto failure = providerFailure(error);
  if (!failure) return std::nullopt;
  return failure->kind();
}

}  // namespace glossweave::testing
