#pragma once

// The keychain item form of an API key: one device-local generic password per provider connection.

#include <optional>
#include <string>
#include <string_view>

namespace glossweave {

// The identity of one API-key item, built and validated by the vault.
struct APIKeyIdentity {
  std::string service;  // application identifier + ".provider." + provider identifier + ".apikey"
  std::string account;  // the connection identifier
  std::string label;    // "Glossweave — " + provider identifier + " connection"

  bool operator==(const APIKeyIdentity&) const = default;
};

// The store behind the vault. Operations block on the keyring and fail with
// ProviderAuthorizationError.
class APIKeyStorage {
 public:
  virtual ~APIKeyStorage() = default;
  // The stored bytes, or nothing when no item exists.
  virtual std::optional<std::string> load(const APIKeyIdentity& identity, bool allowUserInteraction) = 0;
  // Replaces the value, label and accessibility of an existing item, or adds one.
  virtual void save(std::string_view bytes, const APIKeyIdentity& identity) = 0;
  // Succeeds also when no item exists.
  virtual void remove(const APIKeyIdentity& identity) = 0;
  // Removes the items of the identity's service (its provider) stored under any other account (a
  // connection no record names any more), without unlocking the keyring or prompting; succeeds also
  // when there is none.
  virtual void removeOthers(const APIKeyIdentity& kept) = 0;
};

// APIKeyStorage over the keychain functions; holds no state.
class KeychainAPIKeyStorage final : public APIKeyStorage {
 public:
  std::optional<std::string> load(const APIKeyIdentity& identity, bool allowUserInteraction) override;
  void save(std::string_view bytes, const APIKeyIdentity& identity) override;
  void remove(const APIKeyIdentity& identity) override;
  void removeOthers(const APIKeyIdentity& kept) override;
};

}  // namespace glossweave
