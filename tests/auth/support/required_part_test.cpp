// A test whose real part is missing may skip on a developer's machine, never on a build machine.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/required_part.h"

namespace glossweave {
namespace {

// Sets or clears CI for one scope, restoring what was there.
class ContinuousIntegrationVariable {
 public:
  explicit ContinuousIntegrationVariable(bool set) {
    // Copied into saved_ before the environment changes, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* value = std::getenv("CI")) saved_ = value;
    if (set) {
      setenv("CI", "true", 1);
    } else {
      unsetenv("CI");
    }
  }
  ~ContinuousIntegrationVariable() {
    if (saved_) {
      setenv("CI", saved_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }

 private:
  // Empty when CI was not set at all, which the destructor tells apart from CI set to an empty
  // string: the first is unset again, the second is set back.
  std::optional<std::string> saved_;
};

// At namespace scope because EXPECT_FATAL_FAILURE runs its statement where the test's local
// variables cannot be reached.
bool reachedTheEnd = false;

void needsAMissingPart() {
  reachedTheEnd = false;
  GLOSSWEAVE_REQUIRE_PART(false, "gnome-keyring", "gnome-keyring-daemon could not be started");
  reachedTheEnd = true;
}

void needsAPresentPart() {
  reachedTheEnd = false;
  GLOSSWEAVE_REQUIRE_PART(true, "chromium", "unused");
  reachedTheEnd = true;
}

TEST(RequiredPart, AMissingPartFailsUnderCINamingItsPackage) {
  ContinuousIntegrationVariable ci(true);
  // A fatal failure returns from the function it occurs in, so the requirement sits in a helper of
  // its own and this test goes on to check how far the helper came.
  EXPECT_FATAL_FAILURE(needsAMissingPart(), "missing gnome-keyring");
  EXPECT_FALSE(reachedTheEnd);
}

TEST(RequiredPart, APresentPartLetsTheTestRun) {
  for (bool ci : {false, true}) {
    ContinuousIntegrationVariable variable(ci);
    needsAPresentPart();
    EXPECT_TRUE(reachedTheEnd);
  }
}

TEST(RequiredPart, TheMessageNamesThePackageAndTheReason) {
  EXPECT_EQ(testing::missingPartMessage("chromium", "not at /usr/bin/chromium"),
            "missing chromium (install with scripts/install-deps.sh): not at /usr/bin/chromium");
  {
    ContinuousIntegrationVariable ci(true);
    EXPECT_TRUE(testing::runsUnderContinuousIntegration());
  }
  // The guard above has ended with its block, so this one saves the original CI.
  ContinuousIntegrationVariable local(false);
  EXPECT_FALSE(testing::runsUnderContinuousIntegration());
}

}  // namespace
}  // namespace glossweave
