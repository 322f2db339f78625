#include "core/providers/flight_support.h"

#include "core/domain/localized_error.h"
#include "core/domain/provider_failure.h"
#include "localization/l10n.h"

namespace glossweave::flight {

std::optional<std::string> refreshErrorMessage(const std::exception_ptr& error,
                                               std::string_view fallbackKey) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const LocalizedError& localized) {
    return localized.localizedDescription();
  } catch (...) {
  }
  return L10n::string(fallbackKey, "Errors");
}

std::optional<std::chrono::system_clock::time_point> retryTimeOf(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const ProviderFailure& failure) {
    return failure.retryAt();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace glossweave::flight
