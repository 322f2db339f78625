#include "base/cancellation.h"

namespace glossweave {

bool isCancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
  if (!token_.stop_possible()) return {};
  return CancellationRegistration(
      std::make_unique<CancellationRegistration::Callback>(token_, std::move(callback)));
}

}  // namespace glossweave
