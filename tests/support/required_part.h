#pragma once

// Tests that need a real part of the machine (the keyring daemon, Chromium...) and cannot run without
// it. On a developer's machine a missing part skips the test; when the environment variable CI is set
// the test fails instead, naming the Debian package that provides the part, so that a build machine
// without it never reports green.
//
//   GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());
//
// Use it in the test body or in SetUp().

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace glossweave::testing {

// Whether the environment variable CI is set.
bool runsUnderContinuousIntegration();

// "missing <package> (install with scripts/install-deps.sh): <detail>".
std::string missingPartMessage(std::string_view package, std::string_view detail);

}  // namespace glossweave::testing

#define GLOSSWEAVE_REQUIRE_PART(available, package, detail)                             \
  do {                                                                                  \
    if (!(available)) {                                                                 \
      if (::glossweave::testing::runsUnderContinuousIntegration()) {                    \
        GTEST_FAIL() << ::glossweave::testing::missingPartMessage((package), (detail)); \
      } else {                                                                          \
        GTEST_SKIP() << ::glossweave::testing::missingPartMessage((package), (detail)); \
      }                                                                                 \
    }                                                                                   \
  } while (false)
