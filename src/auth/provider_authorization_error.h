#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/domain/localized_error.h"

namespace glossweave {

// The errors of the API-key vault, its keychain store and the OpenRouter key exchange. Described from
// the table "Errors" under "auth.provider." and the case name, without arguments: the status of
// `keychain` does not appear in the text.
class ProviderAuthorizationError : public LocalizedError {
 public:
  enum class Code {
    keychain,
    invalidIdentifier,
    invalidKey,
    invalidStoredKey,
    alreadyAuthorizing,
    cancelled,
    consentDeclined,
    callbackUnavailable,
    timedOut,
    invalidCallback,
    invalidResponse,
    authorizationFailed,
    serviceUnavailable,
    networkUnavailable,
  };

  explicit ProviderAuthorizationError(Code code) : code_(code) {}
  static ProviderAuthorizationError keychain(std::int32_t status) {
    return ProviderAuthorizationError(Code::keychain, status);
  }

  Code code() const { return code_; }
  // The keychain status; 0 for every other case.
  std::int32_t status() const { return status_; }

  std::string errorDescription() const;
  std::string localizedDescription() const override { return errorDescription(); }
  std::string key() const;
  // The localisation key (for diagnostics, never for the user).
  const char* what() const noexcept override;

  friend bool operator==(const ProviderAuthorizationError& a, const ProviderAuthorizationError& b) {
    return a.code_ == b.code_ && a.status_ == b.status_;
  }

 private:
  ProviderAuthorizationError(Code code, std::int32_t status) : code_(code), status_(status) {}

  Code code_;
  std::int32_t status_ = 0;
};

const char* caseName(ProviderAuthorizationError::Code code);

}  // namespace glossweave
