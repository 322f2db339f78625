#pragma once

// The API key of one provider connection, kept in the keychain.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/keychain/keychain_api_key_storage.h"
#include "base/task.h"

namespace glossweave {

// Validates its identifiers and every key, and stores the key through an APIKeyStorage. Its
// operations run the keychain call on a worker thread, one operation at a time, and resume on the
// caller's executor; they fail with ProviderAuthorizationError, or CancelledError when the calling
// task is cancelled before they start. Construction touches nothing; vaults may be made per operation.
class APIKeyVault {
 public:
  // `providerID` is a provider kind's raw value ("chatgpt", "openrouter", "ollama-cloud"),
  // `connectionID` a connection identifier.
  APIKeyVault(std::string providerID, std::string connectionID);
  APIKeyVault(std::string providerID, std::string connectionID, std::shared_ptr<APIKeyStorage> storage);

  const std::string& providerID() const { return providerID_; }
  const std::string& connectionID() const { return connectionID_; }

  // The stored key, or nothing when the connection has none. Never prompts: a locked keyring fails
  // with keychain(status). A stored value that is not a valid key (also one with surrounding white
  // space: nothing is trimmed here) fails with invalidStoredKey.
  Task<std::optional<std::string>> load() const;
  // Trims white space and line breaks from both ends, checks the key and stores it, replacing the
  // stored one; invalidKey (and nothing written) when the trimmed key fails isValidKey.
  Task<void> save(std::string key) const;
  // Removes the key; succeeds when none is stored.
  Task<void> deleteKey() const;
  // Removes the keys of this vault's provider stored under any other connection identifier: keys
  // left behind when the record of their connection was lost. Never prompts: a locked keyring leaves
  // them and fails with keychain(status). Succeeds when there are none.
  Task<void> deleteOtherKeys() const;

  // 1 to 8192 bytes, each printable ASCII other than the space (33 to 126).
  static bool isValidKey(std::string_view key);

  // The keychain identity of this vault's item; invalidIdentifier when an identifier is empty, too
  // long (64 bytes for the provider, 128 for the connection), begins with "." or holds a character
  // outside A-Z a-z 0-9 - . _
  APIKeyIdentity identity() const;

 private:
  // Runs `operation` on this vault's item in the storage, on a worker, one vault call at a time.
  Task<void> onStorage(void (APIKeyStorage::*operation)(const APIKeyIdentity&)) const;

  std::string providerID_;
  std::string connectionID_;
  std::shared_ptr<APIKeyStorage> storage_;
  // Runs this vault's keychain calls one at a time (shared by copies of the vault).
  std::shared_ptr<std::mutex> serial_;
};

}  // namespace glossweave
