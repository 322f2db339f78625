#pragma once

#include <chrono>
#include <string>

#include "auth/keychain/gw_keychain.h"

namespace glossweave {

// One store behind the keychain functions. Every call arrives with the process-wide keychain mutex
// held, so implementations need no locking of their own for calls made through the functions.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;

  virtual GWStatus getUserInteractionAllowed(bool& allowed) = 0;
  virtual GWStatus setUserInteractionAllowed(bool allowed) = 0;
  // Honours the current interaction setting: a locked store is unlocked only while it is on.
  virtual GWStatus copyMatching(const GWKeychainQuery& query, GWKeychainData** result) = 0;
  // An item without a mark (stored before marks existed) is given the mark of `settingsFolder`, unless
  // that is empty: the folder whose record names it adopts it, so that its clean-up reaches it later.
  virtual GWStatus update(const GWKeychainQuery& query, const GWKeychainAttributes& attributes,
                          const std::string& settingsFolder) = 0;
  // Marks the new item with `settingsFolder` (attribute "settings_folder"), unless that is empty.
  virtual GWStatus add(const GWKeychainItem& item, const std::string& settingsFolder) = 0;
  virtual GWStatus remove(const GWKeychainQuery& query) = 0;
  // Deletes the items of the query's service under any other account that carry the mark of
  // `settingsFolder`, never empty (called with interaction off): a locked item is left and reported
  // as GWStatusKeyringLocked after the others are gone.
  virtual GWStatus removeOthers(const GWKeychainQuery& keep, const std::string& settingsFolder) = 0;
};

// The backends; each lives for the whole process.
KeychainBackend& secretServiceKeychainBackend();
KeychainBackend& inMemoryKeychainBackend();

// How long one Secret Service call may take before it is cancelled and answered with
// GWStatusKeyringUnavailable. A keyring that stopped answering would otherwise hold the process-wide keychain
// lock for the bus's own time-out (25 s) on every call. Calls that may show a prompt (unlocking, or
// creating the default collection) wait for the user, so they get the longer bound.
struct SecretServiceTimeouts {
  std::chrono::milliseconds call{10'000};
  std::chrono::milliseconds prompt{120'000};
};

// Replaces the bounds for the calls that start after it; for tests, which lower them.
void setSecretServiceTimeouts(SecretServiceTimeouts timeouts);
SecretServiceTimeouts secretServiceTimeouts();

// Copies `length` bytes into a new GWKeychainData, or returns null when memory runs out.
GWKeychainData* makeKeychainData(const void* bytes, size_t length);

}  // namespace glossweave
