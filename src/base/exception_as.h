#pragma once

// Looking into a std::exception_ptr without the try / rethrow / catch ladder at every call site.

#include <exception>

namespace glossweave {

// The exception `error` holds, seen as an E (its own type or a base of it); nullptr when it holds
// an exception of another type, or nothing. The pointer stays valid while any std::exception_ptr to
// that exception lives.
template <typename E>
const E* exceptionAs(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& caught) {
    return &caught;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace glossweave
