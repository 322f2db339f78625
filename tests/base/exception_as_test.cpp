/*
 * Looks into stored exception pointers by type and checks which types find the held exception. One
 * table crosses four pointers, one of them null, with five types and with isCancellation(); the
 * checks after it follow the returned pointers to the exception's contents.
 */
#include "base/exception_as.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/cancellation.h"

namespace glossweave {
namespace {

// A type outside std::exception, as some libraries throw.
struct Foreign {
  int code;
};

TEST(ExceptionAsTest, SeesTheHeldExceptionThroughItsOwnTypeOrABase) {
  const std::exception_ptr runtime = std::make_exception_ptr(std::runtime_error("broken"));
  const std::exception_ptr cancelled = std::make_exception_ptr(CancelledError());
  const std::exception_ptr foreign = std::make_exception_ptr(Foreign{7});
  // A null pointer holds nothing, so each lookup must give nullptr rather than fail.
  const std::exception_ptr none;

  struct Case {
    const char* name;
    std::exception_ptr error;
    bool asException;
    bool asRuntimeError;
    bool asLogicError;
    bool asCancelled;
    bool asForeign;
  };
  // A runtime_error is found as itself and as its base, but not as its sibling logic_error.
  // Foreign has no base, so a lookup for std::exception misses it.
  const Case cases[] = {
      {"runtime_error", runtime, true, true, false, false, false},
      {"CancelledError", cancelled, true, false, false, true, false},
      {"a foreign type", foreign, false, false, false, false, true},
      {"nothing", none, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exceptionAs<std::exception>(c.error) != nullptr, c.asException) << c.name;
    EXPECT_EQ(exceptionAs<std::runtime_error>(c.error) != nullptr, c.asRuntimeError) << c.name;
    EXPECT_EQ(exceptionAs<std::logic_error>(c.error) != nullptr, c.asLogicError) << c.name;
    EXPECT_EQ(exceptionAs<CancelledError>(c.error) != nullptr, c.asCancelled) << c.name;
    EXPECT_EQ(exceptionAs<Foreign>(c.error) != nullptr, c.asForeign) << c.name;
    EXPECT_EQ(isCancellation(c.error), c.asCancelled) << c.name;
  }

  // The pointer reaches the held exception itself, for as long as the pointer to it lives.
  EXPECT_EQ(std::string(exceptionAs<std::runtime_error>(runtime)->what()), "broken");
  EXPECT_EQ(exceptionAs<Foreign>(foreign)->code, 7);
  // Both lookups must reach the same object, not copies; the comparison converts the derived
  // pointer to the base.
  EXPECT_EQ(exceptionAs<std::exception>(runtime), exceptionAs<std::runtime_error>(runtime));
}

}  // namespace
}  // namespace glossweave
