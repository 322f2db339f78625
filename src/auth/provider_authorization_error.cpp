/*
 * Turns an error code into its case name, its localisation key and its text from the "Errors"
 * table. key() and what() build the same "auth.provider." key by separate routes, so a new case
 * has to be added to the enum, to caseName() and, in enum order, to the list in what().
 */
#include "auth/provider_authorization_error.h"

#include "localization/l10n.h"

namespace glossweave {

const char* caseName(ProviderAuthorizationError::Code code) {
  using enum ProviderAuthorizationError::Code;
  switch (code) {
    case keychain:
      return "keychain";
    case invalidIdentifier:
      return "invalidIdentifier";
    case invalidKey:
      return "invalidKey";
    case invalidStoredKey:
      return "invalidStoredKey";
    case alreadyAuthorizing:
      return "alreadyAuthorizing";
    case cancelled:
      return "cancelled";
    case consentDeclined:
      return "consentDeclined";
    case callbackUnavailable:
      return "callbackUnavailable";
    case timedOut:
      return "timedOut";
    case invalidCallback:
      return "invalidCallback";
    case invalidResponse:
      return "invalidResponse";
    case authorizationFailed:
      return "authorizationFailed";
    case serviceUnavailable:
      return "serviceUnavailable";
    case networkUnavailable:
      return "networkUnavailable";
  }
  // Reached only by a value outside the enumeration.
  return "authorizationFailed";
}

std::string ProviderAuthorizationError::key() const {
  return std::string("auth.provider.") + caseName(code_);
}

const char* ProviderAuthorizationError::what() const noexcept {
  // Static, because the returned pointer must outlive the call; a string from key() would be gone
  // by then.
  static const std::string keys[] = {
#define GW_KEY(name) "auth.provider." #name
      GW_KEY(keychain),           GW_KEY(invalidIdentifier),   GW_KEY(invalidKey),
      GW_KEY(invalidStoredKey),   GW_KEY(alreadyAuthorizing),  GW_KEY(cancelled),
      GW_KEY(consentDeclined),    GW_KEY(callbackUnavailable), GW_KEY(timedOut),
      GW_KEY(invalidCallback),    GW_KEY(invalidResponse),     GW_KEY(authorizationFailed),
      GW_KEY(serviceUnavailable), GW_KEY(networkUnavailable),
#undef GW_KEY
  };
  // The code is the index: cancelled is the sixth enumerator, value 5, and keys[5] is its key.
  return keys[static_cast<int>(code_)].c_str();
}

std::string ProviderAuthorizationError::errorDescription() const {
  return L10n::string(key(), "Errors");
}

}  // namespace glossweave
