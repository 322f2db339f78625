/*
 * Converts the account record to and from JSON, checks it, and keeps it in the keychain. Loading
 * copies the item, parses it as SecretJSON, decodes it and then validates it against the store's
 * issuer, so a caller gets either a consistent record or an error. Decoding checks only the JSON's
 * shape; the rules between fields are left to validation. Saving encodes and writes without
 * validating.
 */
#include "auth/account_credential_record.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/chatgpt_auth_error.h"
#include "auth/keychain/gw_keychain.h"
#include "base/uuid.h"

namespace glossweave {
namespace {

using json = nlohmann::json;

constexpr std::string_view kHostIDPrefix = "urn:uuid:";
constexpr std::string_view kPlaceholderClientID = "dynamic_agent_client";
constexpr std::string_view kPlanScope = "chatgpt.tokens.use.direct";

[[noreturn]] void storedDataInvalid() {
  throw ChatGPTAuthError(ChatGPTAuthError::Code::storedDataInvalid);
}

template <typename JSON>
bool present(const JSON& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

// The registration holds no secret: it is coded as ordinary JSON, and copied into or out of a
// SecretJSON tree as it is.
template <typename JSON>
void encodeRecord(JSON& object, const CredentialVault& vault) {
  // Starting from an empty object means a record without registration and tokens holds just the
  // version and host identity.
  object = JSON::object();
  object["version"] = vault.version;
  object["hostID"] = vault.hostID;
  if (vault.registration) object["registration"] = JSON(json(*vault.registration));
  if (vault.tokens) object["tokens"] = *vault.tokens;
}

// Decodes into a local record and assigns it last, so the caller's vault is unchanged when a field
// is missing or has the wrong type.
template <typename JSON>
void decodeRecord(const JSON& object, CredentialVault& vault) {
  if (!object.is_object()) throw std::invalid_argument("record is not an object");
  const JSON& version = object.at("version");
  // Without this check get would convert a fraction: 1.5 would become 1 and then pass as a
  // supported version.
  if (!version.is_number_integer()) throw std::invalid_argument("version is not an integer");
  CredentialVault decoded;
  decoded.version = version.template get<std::int64_t>();
  decoded.hostID = object.at("hostID").template get<std::string>();
  if (present(object, "registration"))
    decoded.registration = json(object.at("registration")).template get<ClientRegistration>();
  if (present(object, "tokens")) decoded.tokens = object.at("tokens").template get<TokenSet>();
  vault = std::move(decoded);
}

}  // namespace

void to_json(json& object, const CredentialVault& vault) {
  encodeRecord(object, vault);
}
void from_json(const json& object, CredentialVault& vault) {
  decodeRecord(object, vault);
}
void to_json(SecretJSON& object, const CredentialVault& vault) {
  encodeRecord(object, vault);
}
void from_json(const SecretJSON& object, CredentialVault& vault) {
  decodeRecord(object, vault);
}

void CredentialVault::validate(std::string_view issuer) const {
  if (version != 1) storedDataInvalid();
  // The prefix test has to come first: substr throws std::out_of_range when hostID is shorter than
  // the nine characters of the prefix, and the short-circuit keeps it from being reached.
  if (!hostID.starts_with(kHostIDPrefix) ||
      !Uuid::parse(std::string_view(hostID).substr(kHostIDPrefix.size()))) {
    storedDataInvalid();
  }
  if (registration && (registration->clientID.empty() || registration->clientID == kPlaceholderClientID)) {
    storedDataInvalid();
  }
  // A signed-out record ends here, so its registration may lack an identity. The checks below
  // apply only when tokens are present and may dereference the registration after the next line.
  if (!tokens) return;
  if (!registration || !registration->identity) storedDataInvalid();
  const VerifiedIdentity& identity = *registration->identity;
  if (identity.issuer != issuer || identity.subject.empty()) storedDataInvalid();
  if (tokens->accessToken.empty() || tokens->idToken.empty()) storedDataInvalid();
  const double expiry = std::chrono::duration<double>(tokens->expiresAt.time_since_epoch()).count();
  // An infinite or NaN expiry could not be compared meaningfully with the clock.
  if (!std::isfinite(expiry)) storedDataInvalid();
}

// Does not validate. Tokens without the plan scope still give an account, with canUsePlan false.
std::optional<ChatGPTAccount> CredentialVault::account() const {
  if (!registration || !registration->identity || !tokens) return std::nullopt;
  return ChatGPTAccount{registration->identity->displayName, registration->identity->email,
                        tokens->scopes.contains(std::string(kPlanScope))};
}

KeychainStore::KeychainStore(std::string service, std::string account, std::string issuer)
    : service_(std::move(service)), account_(std::move(account)), issuer_(std::move(issuer)) {}

KeychainStore KeychainStore::standard(std::string issuer) {
  return KeychainStore(std::string(kApplicationIdentifier) + ".chatgpt", "installation-v1",
                       std::move(issuer));
}

std::optional<CredentialVault> KeychainStore::load(bool allowUserInteraction) {
  GWKeychainQuery query{service_.c_str(), account_.c_str(), true};
  GWKeychainData* data = nullptr;
  GWStatus status = GWCopyKeychainItem(&query, allowUserInteraction, &data);
  // Takes ownership before the status is examined, so that each return and throw below frees the
  // data. A null pointer is not passed to the deleter.
  std::unique_ptr<GWKeychainData, decltype(&GWKeychainDataFree)> owned(data, GWKeychainDataFree);
  if (status == GWStatusItemNotFound) return std::nullopt;
  if (status != GWStatusSuccess) throw ChatGPTAuthError::keychain(status);
  // A success status without data counts as a damaged record, not as a missing one.
  if (!owned) storedDataInvalid();

  CredentialVault vault;
  try {
    // The parser reads the item's bytes in place through a view; owned keeps them alive until the
    // function ends.
    const SecretJSON object =
        parseSecretJSON(std::string_view(reinterpret_cast<const char*>(owned->bytes), owned->length));
    if (object.is_discarded()) storedDataInvalid();
    vault = object.get<CredentialVault>();
  } catch (const std::exception&) {
    // Parse errors, missing keys and wrong types all reach the caller as this one error.
    storedDataInvalid();
  }
  vault.validate(issuer_);
  return vault;
}

// The vault should already satisfy validate for this store's issuer, because load refuses a record
// that does not.
void KeychainStore::save(const CredentialVault& vault) {
  const SecretText encoded = dumpSecretJSON(SecretJSON(vault));
  GWKeychainQuery query{service_.c_str(), account_.c_str(), false};
  // The attributes hold raw pointers, so this string and the encoded text must outlive the upsert
  // call.
  const std::string labelText(label);
  GWKeychainAttributes attributes{reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size(),
                                  labelText.c_str()};
  GWKeychainItem item{query, attributes};
  GWStatus status = GWUpsertKeychainItem(&query, &attributes, &item);
  if (status != GWStatusSuccess) throw ChatGPTAuthError::keychain(status);
}

}  // namespace glossweave
