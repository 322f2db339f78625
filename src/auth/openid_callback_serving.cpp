/*
 * Puts the loopback callback server behind the sign-ins' interface: the factory's function builds
 * an adapter that owns one new server, and the adapter forwards its calls to it.
 */
#include "auth/openid_callback_serving.h"

namespace glossweave {
namespace {

// The real loopback server behind the sign-ins' interface.
class LoopbackCallbackAdapter final : public AuthorizationCallbackServing {
 public:
  LoopbackCallbackAdapter(std::string state, std::optional<std::string> clientID,
                          std::chrono::seconds timeout)
      : server_(std::make_shared<LoopbackCallbackServer>(std::move(state), std::move(clientID), timeout)) {}

  Task<std::string> start() override { return server_->start(); }
  Task<AuthorizationCallback> callback() override { return server_->callback(); }
  void cancel() override { server_->cancel(); }

 private:
  std::shared_ptr<LoopbackCallbackServer> server_;
};

}  // namespace

AuthorizationCallbackFactory loopbackCallbackFactory() {
  // The function captures nothing, so it can be copied and called repeatedly, and attempts share
  // no server through it.
  return [](std::string state, std::optional<std::string> clientID, std::chrono::seconds timeout) {
    return std::make_shared<LoopbackCallbackAdapter>(std::move(state), std::move(clientID), timeout);
  };
}

}  // namespace glossweave
