/*
 * Supplies the environment check and the message text behind GLOSSWEAVE_REQUIRE_PART.
 */
#include "support/required_part.h"

#include <cstdlib>

namespace glossweave::testing {

bool runsUnderContinuousIntegration() {
  // Only presence counts: CI=false or an empty CI still gives true.
  return std::getenv("CI") != nullptr;
}

std::string missingPartMessage(std::string_view package, std::string_view detail) {
  return "missing " + std::string(package) +
         " (install with scripts/install-deps.sh): " + std::string(detail);
}

}  // namespace glossweave::testing
