#pragma once

// The loopback callback server as the browser sign-ins see it, so that tests can put their own in
// its place.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/loopback_callback_server.h"
#include "base/task.h"

namespace glossweave {

class AuthorizationCallbackServing {
 public:
  virtual ~AuthorizationCallbackServing() = default;
  // Starts listening; returns the redirect address "http://127.0.0.1:<port>/auth/callback".
  virtual Task<std::string> start() = 0;
  // Waits for the browser's redirect.
  virtual Task<AuthorizationCallback> callback() = 0;
  // Ends the server with ChatGPTAuthError::cancelled unless it has ended already.
  virtual void cancel() = 0;
};

// Makes one server per attempt: the expected state, the expected client identifier (nothing when
// the callback supplies it) and the overall time-out.
using AuthorizationCallbackFactory = std::function<std::shared_ptr<AuthorizationCallbackServing>(
    std::string state, std::optional<std::string> clientID, std::chrono::seconds timeout)>;

// The factory of real loopback callback servers.
AuthorizationCallbackFactory loopbackCallbackFactory();

}  // namespace glossweave
