/*
 * Recognises a cancellation inside a captured exception, and ties a callback to a stop token,
 * handing back an empty registration when no stop can ever be requested.
 */
#include "base/cancellation.h"

#include "base/exception_as.h"

namespace glossweave {

bool isCancellation(const std::exception_ptr& error) noexcept {
  return exceptionAs<CancelledError>(error) != nullptr;
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
  if (!token_.stop_possible()) return {};
  return CancellationRegistration(
      std::make_unique<CancellationRegistration::Callback>(token_, std::move(callback)));
}

}  // namespace glossweave
