#pragma once

// The one-shot HTTP server on 127.0.0.1 that receives the browser's redirect at the end of a browser
// authorisation (the ChatGPT sign-in and the OpenRouter key exchange).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/chatgpt_auth_error.h"
#include "base/task.h"

namespace glossweave {

struct CallbackDisposition;

// The outcome of a redirect: the authorisation code and the client identifier to redeem it with.
struct AuthorizationCallback {
  std::string code;
  std::string clientID;

  bool operator==(const AuthorizationCallback&) const = default;

  // What a request head (everything before the first empty line) means for a server on `port`
  // waiting for `expectedState`. Pure.
  static CallbackDisposition parse(std::string_view header, std::string_view expectedState,
                                   std::optional<std::string_view> expectedClientID, std::uint16_t port);
};

// What a request means: answer with a status and keep waiting, or answer and finish with a result.
struct CallbackDisposition {
  struct Ignore {
    int status;
    bool operator==(const Ignore&) const = default;
  };
  struct Complete {
    std::variant<AuthorizationCallback, ChatGPTAuthError> result;
    bool operator==(const Complete&) const = default;
  };
  std::variant<Ignore, Complete> value;

  static CallbackDisposition ignore(int status) { return {Ignore{status}}; }
  static CallbackDisposition complete(AuthorizationCallback callback) {
    return {Complete{std::move(callback)}};
  }
  static CallbackDisposition fail(ChatGPTAuthError::Code code) { return {Complete{ChatGPTAuthError(code)}}; }

  bool operator==(const CallbackDisposition&) const = default;
};

// Listens on 127.0.0.1 on a port the system chooses, answers every complete request head with a small
// localised page, and ends with exactly one result. Malformed, misdirected or wrongly stated requests
// are refused with an error status and do not end the wait, so a stray or forged request cannot abort
// an authorisation. All networking runs on the server's own thread; start(), callback() and cancel()
// only hand work to it and may be called from any task.
class LoopbackCallbackServer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Limits {
    // The overall limit of one attempt, counted from start(); both callers use 600 s.
    Duration overall = std::chrono::seconds(600);
    // From start() until the listener is ready.
    Duration startup = std::chrono::seconds(10);
    // From acceptance until the request head is complete; not extended by later reads.
    Duration read = std::chrono::seconds(5);
    // From queuing a response until the connection is closed at the latest.
    Duration closeAfterResponse = std::chrono::seconds(2);
    std::size_t maximumConnections = 8;
    std::size_t maximumHeadBytes = 16384;
    std::size_t bytesPerRead = 4096;
  };

  static constexpr std::string_view callbackPath = "/auth/callback";

  // `clientID` is the identifier the callback must carry, or nothing when the callback supplies it.
  LoopbackCallbackServer(std::string state, std::optional<std::string> clientID, Duration timeout);
  LoopbackCallbackServer(std::string state, std::optional<std::string> clientID, Limits limits);
  // Ends the server (as cancel() does) and stops its thread.
  ~LoopbackCallbackServer();
  LoopbackCallbackServer(const LoopbackCallbackServer&) = delete;
  LoopbackCallbackServer& operator=(const LoopbackCallbackServer&) = delete;

  // Starts listening; returns the redirect address "http://127.0.0.1:<port>/auth/callback". Fails
  // with ChatGPTAuthError cancelled (server already finished), callbackUnavailable or
  // callbackTimedOut. Call once. Cancelling the calling task cancels the server.
  Task<std::string> start();
  // The redirect's outcome, or the server's error result. A second concurrent call fails with
  // invalidCallback. Cancelling the calling task cancels the server.
  Task<AuthorizationCallback> callback();
  // Ends the server with ChatGPTAuthError::cancelled unless it has already ended. Returns at once.
  void cancel();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace glossweave
