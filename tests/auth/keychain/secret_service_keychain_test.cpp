// The keychain functions against a real Secret Service: a private gnome-keyring-daemon on a private
// session bus, unlocked with a test password, with no display.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/account_credential_record.h"
#include "auth/api_key_vault.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/keychain/gw_keychain.h"
#include "auth/keychain/keychain_api_key_storage.h"
#include "auth/provider_authorization_error.h"
#include "support/keyring_daemon.h"

namespace glossweave {
namespace {

using testing::KeyringDaemon;

// One daemon per process: the process's session bus stays pointed at it.
KeyringDaemon& daemon() {
  static auto* instance = new KeyringDaemon();
  return *instance;
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GWKeychainUseSecretServiceBackend(); }
  static void TearDownTestSuite() { delete &daemon(); }

  void SetUp() override {
    if (!daemon().isRunning()) GTEST_SKIP() << "no Secret Service for the test: " << daemon().error();
  }

  APIKeyIdentity identity(const std::string& connection) {
    return APIKeyVault("openrouter", connection).identity();
  }
};

TEST_F(SecretServiceKeychainTest, SavesLoadsReplacesAndDeletesAnAPIKey) {
  KeychainAPIKeyStorage storage;
  const APIKeyIdentity key = identity("secret-service-roundtrip");

  EXPECT_EQ(storage.load(key, false), std::nullopt);
  storage.save("sk-first", key);
  EXPECT_EQ(storage.load(key, false), "sk-first");
  storage.save("sk-second", key);
  EXPECT_EQ(storage.load(key, false), "sk-second");

  // Replacing kept one item: deleting it leaves nothing behind.
  storage.remove(key);
  EXPECT_EQ(storage.load(key, false), std::nullopt);
  EXPECT_NO_THROW(storage.remove(key));
}

TEST_F(SecretServiceKeychainTest, KeysOfDifferentConnectionsStayApart) {
  KeychainAPIKeyStorage storage;
  storage.save("sk-one", identity("connection-one"));
  storage.save("sk-two", identity("connection-two"));
  EXPECT_EQ(storage.load(identity("connection-one"), false), "sk-one");
  EXPECT_EQ(storage.load(identity("connection-two"), false), "sk-two");
  storage.remove(identity("connection-one"));
  EXPECT_EQ(storage.load(identity("connection-two"), false), "sk-two");
  storage.remove(identity("connection-two"));
}

TEST_F(SecretServiceKeychainTest, StoresTheAccountRecord) {
  KeychainStore store("org.glossweave.test.chatgpt", "installation-v1", "https://idp.example");
  EXPECT_EQ(store.load(false), std::nullopt);

  CredentialVault record;
  record.hostID = "urn:uuid:6f1c9c4e-2a55-4d8e-9b7a-0c1d2e3f4a5b";
  record.registration = ClientRegistration{"client-123", std::nullopt};
  store.save(record);
  EXPECT_EQ(store.load(false), record);

  record.registration->clientID = "client-456";
  store.save(record);
  EXPECT_EQ(store.load(true), record);
}

// Last: it leaves the collection locked.
TEST_F(SecretServiceKeychainTest, ZLockedKeyringAnswersWithItsStatusInsteadOfPrompting) {
  KeychainAPIKeyStorage storage;
  const APIKeyIdentity key = identity("locked-keyring");
  storage.save("sk-locked", key);
  KeychainStore store("org.glossweave.test.chatgpt", "installation-v1", "https://idp.example");
  CredentialVault record;
  record.hostID = "urn:uuid:6f1c9c4e-2a55-4d8e-9b7a-0c1d2e3f4a5b";
  store.save(record);
  ASSERT_TRUE(daemon().lockDefaultCollection()) << daemon().error();

  try {
    storage.load(key, /*allowUserInteraction=*/false);
    FAIL() << "a locked keyring was read";
  } catch (const ProviderAuthorizationError& error) {
    EXPECT_EQ(error, ProviderAuthorizationError::keychain(GWStatusInteractionNotAllowed));
  }
  try {
    store.load(false);
    FAIL() << "a locked keyring was read";
  } catch (const ChatGPTAuthError& error) {
    EXPECT_EQ(error, ChatGPTAuthError::keychain(GWStatusInteractionNotAllowed));
  }
  // Nothing unlocked it.
  EXPECT_TRUE(daemon().isDefaultCollectionLocked());
  bool allowed = false;
  ASSERT_EQ(GWKeychainGetUserInteractionAllowed(&allowed), GWStatusSuccess);
  EXPECT_TRUE(allowed);
}

}  // namespace
}  // namespace glossweave
