/*
 * Picks the display text of a reasoning effort by testing its id against a fixed list, so an
 * effort outside the list keeps the service's own name.
 */
#include "core/domain/reasoning_option.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "localization/l10n.h"

namespace glossweave {

namespace {
constexpr std::array<std::string_view, 7> kLocalizedEfforts = {"automatic", "none",  "low", "medium",
                                                               "high",      "xhigh", "max"};
}  // namespace

std::string ReasoningOption::localizedName() const {
  if (std::find(kLocalizedEfforts.begin(), kLocalizedEfforts.end(), id) == kLocalizedEfforts.end())
    return name;
  return L10n::string("reasoning." + id, "Errors");
}

}  // namespace glossweave
