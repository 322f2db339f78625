#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/domain/localized_error.h"

namespace glossweave {

// The errors of the ChatGPT sign-in, token and record code. Described to the user from the table
// "Errors" under "auth.chatgpt." and the case name; `keychain` carries the keychain status, which its
// description shows as signed decimal text.
class ChatGPTAuthError : public LocalizedError {
 public:
  enum class Code {
    keychain,
    signInRequired,
    planPermissionRequired,
    consentDeclined,
    cancelled,
    callbackTimedOut,
    callbackUnavailable,
    invalidCallback,
    registrationIncomplete,
    invalidIdentity,
    accountMismatch,
    invalidResponse,
    invalidClient,
    networkUnavailable,
    serviceUnavailable,
    authorizationFailed,
    refreshExpired,
    refreshNotReady,
    storedDataInvalid,
    remoteRevocationUnconfirmed,
  };

  // A case without payload; use keychain(status) for the keychain case.
  explicit ChatGPTAuthError(Code code) : code_(code) {}
  static ChatGPTAuthError keychain(std::int32_t status) { return ChatGPTAuthError(Code::keychain, status); }

  Code code() const { return code_; }
  // The keychain status; 0 for every other case.
  std::int32_t status() const { return status_; }

  // The localised text, the only text of these errors the application shows.
  std::string errorDescription() const;
  std::string localizedDescription() const override { return errorDescription(); }
  // The localisation key, e.g. "auth.chatgpt.invalidIdentity".
  std::string key() const;
  // The localisation key (not localised: for diagnostics, never for the user).
  const char* what() const noexcept override;

  friend bool operator==(const ChatGPTAuthError& a, const ChatGPTAuthError& b) {
    return a.code_ == b.code_ && a.status_ == b.status_;
  }

 private:
  ChatGPTAuthError(Code code, std::int32_t status) : code_(code), status_(status) {}

  Code code_;
  std::int32_t status_ = 0;
};

// The case name as written in the localisation key ("invalidIdentity").
const char* caseName(ChatGPTAuthError::Code code);

}  // namespace glossweave
