/*
 * Maps a failure's kind to a localisation key and, through that key, to the text the user sees.
 */
#include "core/domain/provider_failure.h"

#include "localization/l10n.h"

namespace glossweave {

namespace {
// The description keys, kept as literals so that `what()` can hand out a pointer that never dangles.
constexpr std::array<const char*, 12> kKeys = {
    "provider.authentication", "provider.permission",      "provider.modelUnavailable",
    "provider.requestLimit",   "provider.usageLimit",      "provider.creditsExhausted",
    "provider.unavailable",    "provider.invalidResponse", "provider.interrupted",
    "provider.incomplete",     "provider.refused",         "provider.invalidConfiguration",
};
// Checks only the count. The order has to follow `Kind` as well, since `what()` indexes by its
// value: requestLimit is 3 and picks "provider.requestLimit".
static_assert(kKeys.size() == EnumRawValues<ProviderFailure::Kind>::table.size());
}  // namespace

ProviderFailure::ProviderFailure(Kind kind, std::optional<TimePoint> retryAt,
                                 std::optional<std::string> requestID, std::optional<int> status,
                                 LimitScope limitScope)
    : kind_(kind),
      limitScope_(limitScope),
      retryAt_(retryAt),
      requestID_(std::move(requestID)),
      status_(status) {}

std::string ProviderFailure::localizedDescription() const {
  return L10n::string(what(), "Errors");
}

const char* ProviderFailure::what() const noexcept {
  // Tested first because a too-long answer also has the kind invalidResponse, whose key would
  // otherwise be returned.
  if (textTooLong_) return "provider.textTooLong";
  return kKeys[static_cast<std::size_t>(kind_)];
}

}  // namespace glossweave
