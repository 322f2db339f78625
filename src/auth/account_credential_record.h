#pragma once

// The one persisted record of the ChatGPT account connection and the keychain store that keeps it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "auth/account_values.h"
#include "auth/openid_tokens.h"
#include "base/secret_json.h"

namespace glossweave {

// The record: format version, this installation's host identity, the issued client registration and
// the current tokens. A registration without tokens is a signed-out installation that keeps its client
// identifier; neither is an installation that never completed a sign-in. Holds secrets.
struct CredentialVault {
  std::int64_t version = 1;
  // "urn:uuid:" and a UUID; created in lower case, never changed once stored.
  std::string hostID;
  std::optional<ClientRegistration> registration;
  std::optional<TokenSet> tokens;

  // Fails with ChatGPTAuthError::storedDataInvalid unless: version is 1; hostID is "urn:uuid:" and a
  // UUID (either case); a registration's client identifier is neither empty nor the placeholder
  // "dynamic_agent_client"; and, with tokens, a registration with an identity from
  // `issuer` (the configured identity provider's) with a subject, and non-empty access and ID tokens.
  void validate(std::string_view issuer) const;

  // The signed-in account: present only with a registration that has an identity, and tokens.
  std::optional<ChatGPTAccount> account() const;

  bool operator==(const CredentialVault&) const = default;
};

// JSON keys "version", "hostID", "registration", "tokens"; an absent registration or token set is
// left out, and reads back from a missing or null key. Throws nlohmann::json::exception or
// std::invalid_argument when the JSON does not describe a record.
// The keychain store codes through SecretJSON (the same text), so that neither the tree nor the text
// leaves a copy of a token behind.
void to_json(nlohmann::json& json, const CredentialVault& vault);
void from_json(const nlohmann::json& json, CredentialVault& vault);
void to_json(SecretJSON& json, const CredentialVault& vault);
void from_json(const SecretJSON& json, CredentialVault& vault);

// Where the account session loads and saves the record.
class CredentialStorage {
 public:
  virtual ~CredentialStorage() = default;
  // Nothing when no record is stored. Fails with ChatGPTAuthError::keychain(status) or
  // storedDataInvalid. With allowUserInteraction false the keyring never prompts.
  virtual std::optional<CredentialVault> load(bool allowUserInteraction) = 0;
  // Writes the record, creating it when absent; fails with ChatGPTAuthError::keychain(status).
  virtual void save(const CredentialVault& vault) = 0;
};

// The record as one device-local keychain item labelled "Glossweave — ChatGPT connection", holding the
// record's UTF-8 JSON. Never deletes the item. Blocking: call it off the interface thread. The text read
// and written lives in SecretAllocator pages and is wiped after use.
class KeychainStore final : public CredentialStorage {
 public:
  // `issuer` is the identity provider whose identities a loaded record may hold.
  KeychainStore(std::string service, std::string account, std::string issuer);
  // The store of the application: service = application identifier + ".chatgpt", account
  // "installation-v1".
  static KeychainStore standard(std::string issuer);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  static constexpr std::string_view label = "Glossweave \u2014 ChatGPT connection";

  std::optional<CredentialVault> load(bool allowUserInteraction) override;
  void save(const CredentialVault& vault) override;

 private:
  std::string service_;
  std::string account_;
  std::string issuer_;
};

}  // namespace glossweave
