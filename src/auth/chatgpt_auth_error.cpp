/*
 * Turns an authentication error code into its case name, its localisation key and its message from
 * the "Errors" table. caseName() supplies the name that key() prefixes and errorDescription()
 * looks up, while what() reads a table of its own, so a new code has to be added in both places.
 */
#include "auth/chatgpt_auth_error.h"

#include "localization/l10n.h"

namespace glossweave {

const char* caseName(ChatGPTAuthError::Code code) {
  using enum ChatGPTAuthError::Code;
  switch (code) {
    case keychain:
      return "keychain";
    case signInRequired:
      return "signInRequired";
    case planPermissionRequired:
      return "planPermissionRequired";
    case consentDeclined:
      return "consentDeclined";
    case cancelled:
      return "cancelled";
    case callbackTimedOut:
      return "callbackTimedOut";
    case callbackUnavailable:
      return "callbackUnavailable";
    case invalidCallback:
      return "invalidCallback";
    case registrationIncomplete:
      return "registrationIncomplete";
    case invalidIdentity:
      return "invalidIdentity";
    case accountMismatch:
      return "accountMismatch";
    case invalidResponse:
      return "invalidResponse";
    case invalidClient:
      return "invalidClient";
    case networkUnavailable:
      return "networkUnavailable";
    case serviceUnavailable:
      return "serviceUnavailable";
    case authorizationFailed:
      return "authorizationFailed";
    case refreshExpired:
      return "refreshExpired";
    case refreshNotReady:
      return "refreshNotReady";
    case storedDataInvalid:
      return "storedDataInvalid";
    case remoteRevocationUnconfirmed:
      return "remoteRevocationUnconfirmed";
  }
  // Reached only with a value that is none of the enumerators, such as one cast from an integer.
  return "authorizationFailed";
}

std::string ChatGPTAuthError::key() const {
  return std::string("auth.chatgpt.") + caseName(code_);
}

// Indexes the table by the numeric value of the code, so its entries must stand in the order of
// the enum: invalidIdentity is the tenth enumerator, value 9, and keys[9] is
// "auth.chatgpt.invalidIdentity". The strings are static, so the pointer outlives the error
// object.
const char* ChatGPTAuthError::what() const noexcept {
  // One static key text per case, so what() needs no storage of its own.
  static const std::string keys[] = {
#define GW_KEY(name) "auth.chatgpt." #name
      GW_KEY(keychain),
      GW_KEY(signInRequired),
      GW_KEY(planPermissionRequired),
      GW_KEY(consentDeclined),
      GW_KEY(cancelled),
      GW_KEY(callbackTimedOut),
      GW_KEY(callbackUnavailable),
      GW_KEY(invalidCallback),
      GW_KEY(registrationIncomplete),
      GW_KEY(invalidIdentity),
      GW_KEY(accountMismatch),
      GW_KEY(invalidResponse),
      GW_KEY(invalidClient),
      GW_KEY(networkUnavailable),
      GW_KEY(serviceUnavailable),
      GW_KEY(authorizationFailed),
      GW_KEY(refreshExpired),
      GW_KEY(refreshNotReady),
      GW_KEY(storedDataInvalid),
      GW_KEY(remoteRevocationUnconfirmed),
#undef GW_KEY
  };
  return keys[static_cast<int>(code_)].c_str();
}

std::string ChatGPTAuthError::errorDescription() const {
  // Only the keychain case has a status worth showing; the others hold 0 and pass no argument.
  if (code_ == Code::keychain) return L10n::string(key(), "Errors", std::to_string(status_));
  return L10n::string(key(), "Errors");
}

}  // namespace glossweave
