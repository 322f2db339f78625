/*
 * Checks, stores and removes one provider connection's API key without blocking the caller's
 * thread. Each operation first checks for cancellation, then builds the item identity, which
 * validates both identifiers, and then runs the storage call on a worker under the shared mutex.
 * Keys are checked on the way in and on the way out, and the copies rejected or consumed here are
 * wiped. Removal of this key and of the provider's other keys share one path.
 */
#include "auth/api_key_vault.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "auth/account_values.h"
#include "auth/provider_authorization_error.h"
#include "base/ascii.h"
#include "base/secret_memory.h"
#include "base/unicode.h"

namespace glossweave {
namespace {

constexpr std::size_t kMaximumProviderIDBytes = 64;
constexpr std::size_t kMaximumConnectionIDBytes = 128;
constexpr std::size_t kMaximumKeyBytes = 8192;

bool isPermittedIdentifierCharacter(char c) {
  return ascii::isAlphanumeric(c) || c == '-' || c == '.' || c == '_';
}

// Every permitted character is ASCII, so checking bytes checks every Unicode scalar: any byte of a
// multi-byte character fails.
bool isValidIdentifier(std::string_view identifier, std::size_t maximumBytes) {
  // The length is counted in bytes, and a leading dot is refused although dots are allowed further
  // on.
  return !identifier.empty() && identifier.size() <= maximumBytes && identifier.front() != '.' &&
         std::ranges::all_of(identifier, isPermittedIdentifierCharacter);
}

void wipe(std::string& secret) {
  wipeSecret(secret);
}

}  // namespace

APIKeyVault::APIKeyVault(std::string providerID, std::string connectionID)
    : APIKeyVault(std::move(providerID), std::move(connectionID), std::make_shared<KeychainAPIKeyStorage>()) {
}

APIKeyVault::APIKeyVault(std::string providerID, std::string connectionID,
                         std::shared_ptr<APIKeyStorage> storage)
    : providerID_(std::move(providerID)),
      connectionID_(std::move(connectionID)),
      storage_(std::move(storage)),
      serial_(std::make_shared<std::mutex>()) {}

bool APIKeyVault::isValidKey(std::string_view key) {
  // Bytes from 128 up fail whether char is signed or not: they are either negative or greater than
  // 126.
  return !key.empty() && key.size() <= kMaximumKeyBytes &&
         std::ranges::all_of(key, [](char c) { return c >= 33 && c <= 126; });
}

// Validation happens here and not in the constructor, so a vault with a bad identifier can be made
// but each operation on it throws. Provider "openrouter" gives the application identifier followed
// by ".provider.openrouter.apikey".
APIKeyIdentity APIKeyVault::identity() const {
  if (!isValidIdentifier(providerID_, kMaximumProviderIDBytes) ||
      !isValidIdentifier(connectionID_, kMaximumConnectionIDBytes)) {
    throw ProviderAuthorizationError(ProviderAuthorizationError::Code::invalidIdentifier);
  }
  return APIKeyIdentity{
      std::string(kApplicationIdentifier) + ".provider." + providerID_ + ".apikey",
      connectionID_,
      "Glossweave \u2014 " + providerID_ + " connection",
  };
}

// The coroutines copy what they need before their first suspension, so the vault itself may go away
// while an operation runs.
Task<std::optional<std::string>> APIKeyVault::load() const {
  co_await checkCancellation();
  APIKeyIdentity itemIdentity = identity();
  auto storage = storage_;
  auto serial = serial_;
  // Named, so that the awaiter (which owns copies of strings) lives in the frame, never in a
  // temporary that the compiler may relocate.
  auto work = onWorker([storage, serial, itemIdentity] {
    std::lock_guard guard(*serial);
    return storage->load(itemIdentity, /*allowUserInteraction=*/false);
  });
  std::optional<std::string> stored = co_await work;
  if (!stored) co_return std::nullopt;
  if (!unicode::isValidUtf8(*stored) || !isValidKey(*stored)) {
    // The rejected value may still be a secret, so it is wiped before the exception leaves.
    wipe(*stored);
    throw ProviderAuthorizationError(ProviderAuthorizationError::Code::invalidStoredKey);
  }
  co_return stored;
}

// Only white space at the ends is forgiven: " abc" is stored as "abc", while "a b" fails with
// invalidKey because of its inner space.
Task<void> APIKeyVault::save(std::string key) const {
  co_await checkCancellation();
  APIKeyIdentity itemIdentity = identity();
  // The trimmed text gets its own string before key is wiped, since a view into key would not
  // survive that.
  std::string trimmed(unicode::trimWhitespaceAndNewlines(key));
  wipe(key);
  if (!isValidKey(trimmed)) {
    wipe(trimmed);
    throw ProviderAuthorizationError(ProviderAuthorizationError::Code::invalidKey);
  }
  auto storage = storage_;
  auto serial = serial_;
  // The lambda is mutable so that it can wipe its captured key, which it does whether the save
  // succeeds or throws. The rethrow carries the storage error to the awaiting caller.
  auto work = onWorker([storage, serial, itemIdentity, trimmed = std::move(trimmed)]() mutable {
    std::lock_guard guard(*serial);
    try {
      storage->save(trimmed, itemIdentity);
    } catch (...) {
      wipe(trimmed);
      throw;
    }
    wipe(trimmed);
  });
  co_await work;
}

Task<void> APIKeyVault::deleteKey() const {
  return onStorage(&APIKeyStorage::remove);
}

Task<void> APIKeyVault::deleteOtherKeys() const {
  return onStorage(&APIKeyStorage::removeOthers);
}

// The member pointer selects which removal runs; the rest follows load, with the storage and mutex
// held by shared pointers for the worker.
Task<void> APIKeyVault::onStorage(void (APIKeyStorage::*operation)(const APIKeyIdentity&)) const {
  co_await checkCancellation();
  APIKeyIdentity itemIdentity = identity();
  auto storage = storage_;
  auto serial = serial_;
  auto work = onWorker([storage, serial, itemIdentity, operation] {
    std::lock_guard guard(*serial);
    ((*storage).*operation)(itemIdentity);
  });
  co_await work;
}

}  // namespace glossweave
