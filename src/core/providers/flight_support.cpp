/*
 * Reads a stored exception by its type, so a cache can keep one exception pointer and derive from
 * it both the text to show and the time to hold back until.
 */
#include "core/providers/flight_support.h"

#include "base/exception_as.h"
#include "core/domain/localized_error.h"
#include "core/domain/provider_failure.h"
#include "localization/l10n.h"

namespace glossweave::flight {

std::optional<std::string> refreshErrorMessage(const std::exception_ptr& error,
                                               std::string_view fallbackKey) {
  // Null stands for no failure, so it must not reach the fallback text.
  if (!error) return std::nullopt;
  if (const auto* localized = exceptionAs<LocalizedError>(error)) return localized->localizedDescription();
  return L10n::string(fallbackKey, "Errors");
}

std::optional<std::chrono::system_clock::time_point> retryTimeOf(const std::exception_ptr& error) {
  const auto* failure = exceptionAs<ProviderFailure>(error);
  return failure ? failure->retryAt() : std::nullopt;
}

}  // namespace glossweave::flight
