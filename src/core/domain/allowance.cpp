#include "core/domain/allowance.h"

#include <algorithm>
#include <array>

#include "localization/l10n.h"

namespace glossweave {

namespace {
// The meters made by the back-ends: OpenRouter's balance and recent use, then Ollama Cloud's.
constexpr std::array<std::string_view, 12> kOwnedMeterIDs = {
    "free-model-daily", "key-credit-limit", "effective-budget", "daily-key-usage",
    "included-credits", "included-session", "included-weekly",  "purchased-credits",
    "recent-requests",  "recent-cost",      "recent-input",     "recent-output",
};
}  // namespace

bool Allowance::isOwnedMeterID(std::string_view id) {
  return std::find(kOwnedMeterIDs.begin(), kOwnedMeterIDs.end(), id) != kOwnedMeterIDs.end();
}

std::string Allowance::localizedName() const {
  if (!isOwnedMeterID(id)) return name;
  return L10n::string("allowance." + id, "Errors");
}

}  // namespace glossweave
