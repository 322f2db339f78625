#pragma once

// Small pieces shared by the catalogue and usage caches.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace glossweave::flight {

// The text shown for a failed refresh: the error's own localised description when it has one, else
// the text of `fallbackKey` in the table "Errors". Nothing without an error.
std::optional<std::string> refreshErrorMessage(const std::exception_ptr& error, std::string_view fallbackKey);

// The retry time of a ProviderFailure; nothing for any other error or a failure without one.
std::optional<std::chrono::system_clock::time_point> retryTimeOf(const std::exception_ptr& error);

}  // namespace glossweave::flight
