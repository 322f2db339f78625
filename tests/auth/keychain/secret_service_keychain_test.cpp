// The keychain functions against a real Secret Service: a private gnome-keyring-daemon on a private
// session bus, unlocked with a test password, with no display.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "auth/account_credential_record.h"
#include "auth/api_key_vault.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/keychain/gw_keychain.h"
#include "auth/keychain/keychain_api_key_storage.h"
#include "auth/keychain/keychain_backend.h"
#include "auth/provider_authorization_error.h"
#include "support/keyring_daemon.h"
#include "support/required_part.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::KeyringDaemon;

// One daemon per test program, started by the first test that needs it and stopped when the program
// ends: the process's session bus stays pointed at it.
KeyringDaemon& daemon() {
  static KeyringDaemon instance;
  return instance;
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GWKeychainUseSecretServiceBackend();
    GWKeychainSetSettingsFolder("/home/user/.config/glossweave");
  }

  void SetUp() override {
    GLOSSWEAVE_REQUIRE_PART(daemon().isRunning(), "gnome-keyring, dbus", daemon().error());
    // Whatever ran before, each test starts with an unlocked keyring.
    if (daemon().isDefaultCollectionLocked()) {
      ASSERT_TRUE(daemon().unlockDefaultCollection());
    }
  }

  // The keychain status an API-key operation failed with, or success.
  static GWStatus statusOf(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const ProviderAuthorizationError& error) {
      for (GWStatus status : {GWStatusKeyringUnavailable, GWStatusKeyringFailure, GWStatusRefused,
                              GWStatusPromptDismissed, GWStatusKeyringLocked}) {
        if (error == ProviderAuthorizationError::keychain(status)) return status;
      }
      ADD_FAILURE() << "another failure";
    }
    return GWStatusSuccess;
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

// A provider's keys left under connections no record names any more go; the named connection's key
// and other providers' keys stay. A locked keyring is never unlocked for it.
TEST_F(SecretServiceKeychainTest, RemovesAProvidersKeysOfOtherConnectionsOnly) {
  KeychainAPIKeyStorage storage;
  const APIKeyIdentity otherProvider = APIKeyVault("ollama-cloud", "stale-connection").identity();
  storage.save("sk-stale-one", identity("stale-connection"));
  storage.save("sk-stale-two", identity("another-stale-connection"));
  storage.save("sk-current", identity("current-connection"));
  storage.save("ollama-key", otherProvider);

  storage.save("sk-locked-stale", identity("locked-stale-connection"));
  ASSERT_TRUE(daemon().lockDefaultCollection()) << daemon().error();
  EXPECT_EQ(statusOf([&] { storage.removeOthers(identity("current-connection")); }), GWStatusKeyringLocked);
  EXPECT_TRUE(daemon().isDefaultCollectionLocked());
  ASSERT_TRUE(daemon().unlockDefaultCollection());
  EXPECT_EQ(storage.load(identity("locked-stale-connection"), false), "sk-locked-stale");

  storage.removeOthers(identity("current-connection"));
  EXPECT_EQ(storage.load(identity("stale-connection"), false), std::nullopt);
  EXPECT_EQ(storage.load(identity("another-stale-connection"), false), std::nullopt);
  EXPECT_EQ(storage.load(identity("locked-stale-connection"), false), std::nullopt);
  EXPECT_EQ(storage.load(identity("current-connection"), false), "sk-current");
  EXPECT_EQ(storage.load(otherProvider, false), "ollama-key");
  EXPECT_NO_THROW(storage.removeOthers(identity("current-connection")));

  storage.remove(identity("current-connection"));
  storage.remove(otherProvider);
}

// A settings folder whose path is not UTF-8 (a home folder named in Latin-1): its keys are saved,
// found and cleaned up like any other's, and the clean-up leaves other folders' keys alone.
TEST_F(SecretServiceKeychainTest, ASettingsFolderWhosePathIsNotUtf8MarksItsKeysToo) {
  KeychainAPIKeyStorage storage;
  storage.save("sk-utf8-folders", identity("kept-by-another-folder"));
  GWKeychainSetSettingsFolder("/home/Jos\xe9/.config/glossweave");
  storage.save("sk-latin1-stale", identity("latin1-stale"));
  storage.save("sk-latin1-current", identity("latin1-current"));
  storage.save("sk-latin1-current-again", identity("latin1-current"));
  EXPECT_EQ(storage.load(identity("latin1-current"), false), "sk-latin1-current-again");
  EXPECT_NO_THROW(storage.removeOthers(identity("latin1-current")));
  EXPECT_EQ(storage.load(identity("latin1-stale"), false), std::nullopt);
  EXPECT_EQ(storage.load(identity("kept-by-another-folder"), false), "sk-utf8-folders");
  GWKeychainSetSettingsFolder("/home/user/.config/glossweave");
  storage.remove(identity("latin1-current"));
  storage.remove(identity("kept-by-another-folder"));
}

// A key an earlier version stored without a mark is adopted by the folder whose record updates it:
// once that record names another key, the clean-up reaches the old one. One never updated stays.
TEST_F(SecretServiceKeychainTest, AnUnmarkedKeyIsAdoptedWhenItsFolderUpdatesIt) {
  KeychainAPIKeyStorage storage;
  GWKeychainSetSettingsFolder(nullptr);
  storage.save("sk-from-an-earlier-version", identity("earlier-version"));
  storage.save("sk-never-updated", identity("never-updated"));
  GWKeychainSetSettingsFolder("/home/user/.config/glossweave");
  storage.save("sk-updated-by-this-folder", identity("earlier-version"));
  storage.save("sk-new", identity("new-connection"));
  storage.removeOthers(identity("new-connection"));
  EXPECT_EQ(storage.load(identity("earlier-version"), false), std::nullopt);
  EXPECT_EQ(storage.load(identity("never-updated"), false), "sk-never-updated");
  EXPECT_EQ(storage.load(identity("new-connection"), false), "sk-new");
  storage.remove(identity("never-updated"));
  storage.remove(identity("new-connection"));
}

// A key an earlier version marked with the settings folder's path through a symbolic link is marked
// again with the canonical path when its folder's record updates it: once that record names another
// key, the clean-up reaches the old one.
TEST_F(SecretServiceKeychainTest, AKeyMarkedThroughASymbolicLinkIsMarkedAgainWhenItsFolderUpdatesIt) {
  const testing::TemporaryDirectory root;
  const std::filesystem::path real = root.path() / "config" / "glossweave";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(root.path() / "config", root.path() / "linked");
  const std::string throughLink = (root.path() / "linked" / "glossweave").string();
  const std::string canonical = std::filesystem::canonical(real).string();
  KeychainAPIKeyStorage storage;
  GWKeychainSetSettingsFolder(throughLink.c_str());
  storage.save("sk-marked-through-the-link", identity("through-link"));
  GWKeychainSetSettingsFolder(canonical.c_str());
  storage.save("sk-updated-by-this-folder", identity("through-link"));
  storage.save("sk-new", identity("new-connection"));
  storage.removeOthers(identity("new-connection"));
  EXPECT_EQ(storage.load(identity("through-link"), false), std::nullopt);
  EXPECT_EQ(storage.load(identity("new-connection"), false), "sk-new");
  storage.remove(identity("new-connection"));
  GWKeychainSetSettingsFolder("/home/user/.config/glossweave");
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

  const GWKeychainQuery item{store.service().c_str(), store.account().c_str(), false};
  EXPECT_EQ(GWDeleteKeychainItem(&item), GWStatusSuccess);
}

TEST_F(SecretServiceKeychainTest, LockedKeyringAnswersWithItsStatusInsteadOfPrompting) {
  KeychainAPIKeyStorage storage;
  const APIKeyIdentity key = identity("locked-keyring");
  storage.save("sk-locked", key);
  KeychainStore store("org.glossweave.test.chatgpt.locked", "installation-v1", "https://idp.example");
  CredentialVault record;
  record.hostID = "urn:uuid:6f1c9c4e-2a55-4d8e-9b7a-0c1d2e3f4a5b";
  store.save(record);
  ASSERT_TRUE(daemon().lockDefaultCollection()) << daemon().error();

  try {
    storage.load(key, /*allowUserInteraction=*/false);
    FAIL() << "a locked keyring was read";
  } catch (const ProviderAuthorizationError& error) {
    EXPECT_EQ(error, ProviderAuthorizationError::keychain(GWStatusKeyringLocked));
  }
  try {
    store.load(false);
    FAIL() << "a locked keyring was read";
  } catch (const ChatGPTAuthError& error) {
    EXPECT_EQ(error, ChatGPTAuthError::keychain(GWStatusKeyringLocked));
  }
  // Nothing unlocked it.
  EXPECT_TRUE(daemon().isDefaultCollectionLocked());
  bool allowed = false;
  ASSERT_EQ(GWKeychainGetUserInteractionAllowed(&allowed), GWStatusSuccess);
  EXPECT_TRUE(allowed);
}

// A keyring that is on the bus but answers nothing (hung, or stopped in a debugger) costs each call
// its bound, reports the keyring as unavailable, and does not keep the process-wide lock: a caller
// waiting behind it gets its answer too, and the keyring is used again once it answers.
TEST_F(SecretServiceKeychainTest, AStalledKeyringAnswersWhenItsTimeRunsOutAndReleasesTheLock) {
  KeychainAPIKeyStorage storage;
  const APIKeyIdentity key = identity("stalled-keyring");
  storage.save("sk-before", key);

  const SecretServiceTimeouts usual = secretServiceTimeouts();
  setSecretServiceTimeouts({.call = 100ms, .prompt = 100ms});
  ASSERT_TRUE(daemon().pauseKeyring());
  struct Resume {
    ~Resume() {
      daemon().resumeKeyring();
      setSecretServiceTimeouts(usual);
    }
    SecretServiceTimeouts usual;
  } resume{usual};

  // Each answer is awaited well below the bus's own 25 s time-out, which is what a call without a
  // bound of its own would wait.
  const auto answered = [](std::future<GWStatus>& answer) {
    return answer.wait_for(20s) == std::future_status::ready;
  };
  auto first = std::async(std::launch::async, [&] { return statusOf([&] { storage.load(key, false); }); });
  auto second = std::async(std::launch::async, [&] { return statusOf([&] { storage.load(key, false); }); });
  ASSERT_TRUE(answered(first));
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(first.get(), GWStatusKeyringUnavailable);
  EXPECT_EQ(second.get(), GWStatusKeyringUnavailable);
  auto save =
      std::async(std::launch::async, [&] { return statusOf([&] { storage.save("sk-during", key); }); });
  ASSERT_TRUE(answered(save));
  EXPECT_EQ(save.get(), GWStatusKeyringUnavailable);
  auto remove = std::async(std::launch::async, [&] { return statusOf([&] { storage.remove(key); }); });
  ASSERT_TRUE(answered(remove));
  EXPECT_EQ(remove.get(), GWStatusKeyringUnavailable);

  ASSERT_TRUE(daemon().resumeKeyring());
  setSecretServiceTimeouts(usual);
  EXPECT_EQ(storage.load(key, false), "sk-before");
  storage.remove(key);
}

}  // namespace
}  // namespace glossweave
