/*
 * Turns an API key's identity into a keychain query, passes it to the process-wide keychain
 * functions and translates their statuses into a missing value, plain success or a thrown
 * ProviderAuthorizationError.
 */
#include "auth/keychain/keychain_api_key_storage.h"

#include <cstdint>
#include <memory>

#include "auth/keychain/gw_keychain.h"
#include "auth/provider_authorization_error.h"

namespace glossweave {
namespace {

GWKeychainQuery baseQuery(const APIKeyIdentity& identity) {
  // Borrows the identity's character pointers, so the identity must outlive the query.
  return GWKeychainQuery{identity.service.c_str(), identity.account.c_str(), false};
}

}  // namespace

std::optional<std::string> KeychainAPIKeyStorage::load(const APIKeyIdentity& identity,
                                                       bool allowUserInteraction) {
  GWKeychainQuery query = baseQuery(identity);
  query.returnData = true;
  GWKeychainData* data = nullptr;
  GWStatus status = GWCopyKeychainItem(&query, allowUserInteraction, &data);
  // Takes ownership before the status checks, so every return or throw below wipes and frees the
  // buffer.
  std::unique_ptr<GWKeychainData, decltype(&GWKeychainDataFree)> owned(data, GWKeychainDataFree);
  if (status == GWStatusItemNotFound) return std::nullopt;
  if (status != GWStatusSuccess) throw ProviderAuthorizationError::keychain(status);
  if (!owned) throw ProviderAuthorizationError(ProviderAuthorizationError::Code::invalidStoredKey);
  // The explicit length keeps embedded zero bytes; a stored empty secret yields an empty string,
  // not nullopt.
  return std::string(reinterpret_cast<const char*>(owned->bytes), owned->length);
}

void KeychainAPIKeyStorage::save(std::string_view bytes, const APIKeyIdentity& identity) {
  GWKeychainQuery query = baseQuery(identity);
  GWKeychainAttributes attributes{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  identity.label.c_str()};
  // Shares the query and attributes, so an item added when the update finds none has the same
  // identity, value and label.
  GWKeychainItem item{query, attributes};
  if (GWStatus status = GWUpsertKeychainItem(&query, &attributes, &item); status != GWStatusSuccess) {
    throw ProviderAuthorizationError::keychain(status);
  }
}

void KeychainAPIKeyStorage::remove(const APIKeyIdentity& identity) {
  GWKeychainQuery query = baseQuery(identity);
  GWStatus status = GWDeleteKeychainItem(&query);
  if (status != GWStatusSuccess && status != GWStatusItemNotFound)
    throw ProviderAuthorizationError::keychain(status);
}

void KeychainAPIKeyStorage::removeOthers(const APIKeyIdentity& kept) {
  GWKeychainQuery query = baseQuery(kept);
  GWStatus status = GWDeleteOtherKeychainItems(&query);
  // Not-found also covers an unset settings folder; a locked item throws, though unlocked ones may
  // already be deleted.
  if (status != GWStatusSuccess && status != GWStatusItemNotFound)
    throw ProviderAuthorizationError::keychain(status);
}

}  // namespace glossweave
