/*
 * Pins down that DiagnosticLog is switched off: record does not call the function that would build
 * the message, and makeID returns no value on either call.
 */
#include "core/diagnostics/diagnostic_log.h"

#include <gtest/gtest.h>

#include <string>

namespace glossweave {
namespace {

TEST(DiagnosticLogTest, RecordsNothingAndNeverBuildsTheMessage) {
  DiagnosticLog log("org.glossweave", "popup");
  int evaluations = 0;
  log.record([&] {
    ++evaluations;
    return std::string("secret text");
  });
  EXPECT_EQ(evaluations, 0);
  EXPECT_FALSE(DiagnosticLog::isEnabled);
}

TEST(DiagnosticLogTest, NeverHandsOutAnIdentifier) {
  EXPECT_EQ(DiagnosticLog::makeID(), std::nullopt);
  EXPECT_EQ(DiagnosticLog::makeID(), std::nullopt);
}

}  // namespace
}  // namespace glossweave
