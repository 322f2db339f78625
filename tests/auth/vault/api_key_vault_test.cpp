/*
 * Runs the API key vault against an in-memory keychain and checks what it stores, hands back and
 * refuses. The fixture puts a fresh backend in place before each of its tests, and the vault's
 * operations are tasks that run() drives to their end on a manual executor. failure() does the
 * same but turns the expected exception into its code. Tests also fill and read InMemoryKeychain
 * directly, so that what the vault reports can be compared with what is really stored.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "auth/api_key_vault.h"
#include "auth/keychain/gw_keychain.h"
#include "auth/keychain/in_memory_keychain.h"
#include "auth/provider_authorization_error.h"
#include "base/manual_executor.h"
#include "localization/l10n.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using Code = ProviderAuthorizationError::Code;

class APIKeyVaultTest : public ::testing::Test {
 protected:
  // The backend is reached through static functions and so outlives a fixture object; without this
  // call, items and a locked state would carry over from the test before.
  void SetUp() override { GWKeychainUseInMemoryBackend(); }

  template <typename T>
  T run(Task<T> task) {
    // An exception thrown in the task comes out of this call, which failure() relies on.
    return testing::runToEnd(executor_, std::move(task));
  }

  template <typename T>
  Code failure(Task<T> task) {
    try {
      run(std::move(task));
    } catch (const ProviderAuthorizationError& error) {
      // Another exception type is not caught here: it leaves the helper and fails the test instead
      // of being taken for a code.
      return error.code();
    }
    ADD_FAILURE() << "no ProviderAuthorizationError";
    // A value has to be returned, but the test has already failed by then, whatever the caller
    // compares it with.
    return Code::authorizationFailed;
  }

  ManualExecutor executor_;
};

TEST_F(APIKeyVaultTest, IdentityOfAConnection) {
  APIKeyIdentity identity = APIKeyVault("openrouter", "default").identity();
  EXPECT_EQ(identity.service, "org.glossweave.Glossweave.provider.openrouter.apikey");
  EXPECT_EQ(identity.account, "default");
  EXPECT_EQ(identity.label, "Glossweave \u2014 openrouter connection");
}

TEST_F(APIKeyVaultTest, IdentifiersAreValidatedOnEveryOperation) {
  // Empty parts, lengths one past the limits (65 and 129, where 64 and 128 are accepted below), a
  // leading dot, a space, a slash and a two-byte UTF-8 letter.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"", "default"},
      {"openrouter", ""},
      {std::string(65, 'p'), "default"},
      {"openrouter", std::string(129, 'c')},
      {".openrouter", "default"},
      {"openrouter", ".default"},
      {"open router", "default"},
      {"openrouter", "a/b"},
      {"openrouter", "caf\xC3\xA9"},
  };
  // A stored key of the provider: an identifier that slipped through would delete it as "another
  // connection's" key.
  const APIKeyIdentity stored = APIKeyVault("openrouter", "stored").identity();
  InMemoryKeychain::insert({stored.service, stored.account, false, {'k'}, "x"});
  for (const auto& [provider, connection] : invalid) {
    // Built outside failure(), so constructing a vault must not throw on a bad identifier; the
    // error has to come from the operation.
    APIKeyVault vault(provider, connection);
    EXPECT_EQ(failure(vault.load()), Code::invalidIdentifier) << provider << " / " << connection;
    EXPECT_EQ(failure(vault.save("sk-key")), Code::invalidIdentifier) << provider << " / " << connection;
    EXPECT_EQ(failure(vault.deleteKey()), Code::invalidIdentifier) << provider << " / " << connection;
    EXPECT_EQ(failure(vault.deleteOtherKeys()), Code::invalidIdentifier) << provider << " / " << connection;
  }
  // Nine pairs with four refused operations each leave the one item. ASSERT, because the next line
  // indexes the list.
  ASSERT_EQ(InMemoryKeychain::items().size(), 1u);
  EXPECT_EQ(InMemoryKeychain::items()[0].account, "stored");

  // The longest accepted identifiers, then dots, hyphens, underscores and digits in places other
  // than the first.
  EXPECT_NO_THROW(APIKeyVault(std::string(64, 'p'), std::string(128, 'c')).identity());
  EXPECT_NO_THROW(APIKeyVault("ollama-cloud.v2", "con_nection-1").identity());
}

TEST_F(APIKeyVaultTest, SaveTrimsAndLoadReturnsTheKey) {
  APIKeyVault vault("openrouter", "default");
  // No stored key is an empty optional, not an error.
  EXPECT_EQ(run(vault.load()), std::nullopt);
  run(vault.save("  abc\n"));
  auto items = InMemoryKeychain::items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.end()), "abc");
  EXPECT_EQ(items[0].label, "Glossweave \u2014 openrouter connection");
  EXPECT_EQ(run(vault.load()), "abc");

  // Another vault of the same connection replaces the one item.
  run(APIKeyVault("openrouter", "default").save("sk-second"));
  EXPECT_EQ(InMemoryKeychain::items().size(), 1u);
  EXPECT_EQ(run(vault.load()), "sk-second");

  run(vault.deleteKey());
  EXPECT_EQ(run(vault.load()), std::nullopt);
  // Deleting a key that is already gone succeeds.
  EXPECT_NO_THROW(run(vault.deleteKey()));
}

TEST_F(APIKeyVaultTest, InvalidKeysAreRefusedAndLeaveTheStoredKey) {
  APIKeyVault vault("openrouter", "default");
  run(vault.save("sk-kept"));
  // Blank input trims to nothing and is refused like the empty key; a space inside is not trimmed
  // away. 8193 is one character too long, and 0x7F is the control character just after '~'.
  for (std::string key : {std::string(), std::string(" \n\t"), std::string("sk key"), std::string(8193, 'k'),
                          std::string("sk-caf\xC3\xA9"), std::string("sk-\x7F")}) {
    // Cut to 20 characters so that a failure does not print the 8193-character key.
    EXPECT_EQ(failure(vault.save(key)), Code::invalidKey) << key.substr(0, 20);
  }
  EXPECT_EQ(run(vault.load()), "sk-kept");

  // Both upper limits at once: the greatest length, made of the last printable ASCII character.
  run(vault.save(std::string(8192, '~')));
  EXPECT_EQ(run(vault.load()), std::string(8192, '~'));
}

TEST_F(APIKeyVaultTest, StoredValuesThatAreNoKeysAreReportedAndLeftInPlace) {
  APIKeyVault vault("openrouter", "default");
  const APIKeyIdentity identity = vault.identity();
  // Loading does not trim as saving does: "sk-key\n" would be saved as "sk-key", but found in the
  // keychain it is refused.
  for (std::string stored : {std::string("sk-key\n"), std::string("\xFF\xFE"), std::string()}) {
    // Starts each round with an empty keychain, so the count of 1 below means this round's item
    // was not deleted.
    GWKeychainUseInMemoryBackend();
    InMemoryKeychain::insert(
        {identity.service, identity.account, false, {stored.begin(), stored.end()}, "x"});
    EXPECT_EQ(failure(vault.load()), Code::invalidStoredKey);
    EXPECT_EQ(InMemoryKeychain::items().size(), 1u);
  }
}

TEST_F(APIKeyVaultTest, LockedKeyringFailsWithItsStatusAndNeverPrompts) {
  APIKeyVault vault("openrouter", "default");
  run(vault.save("sk-key"));
  InMemoryKeychain::setLocked(true);
  try {
    run(vault.load());
    FAIL() << "read a locked keyring";
  } catch (const ProviderAuthorizationError& error) {
    EXPECT_EQ(error, ProviderAuthorizationError::keychain(GWStatusKeyringLocked));
    // Equality takes in the status, so the check above really tells a locked keyring from a
    // missing item.
    EXPECT_NE(error, ProviderAuthorizationError::keychain(GWStatusItemNotFound));
    EXPECT_EQ(error.key(), "auth.provider.keychain");
  }
  EXPECT_EQ(InMemoryKeychain::promptCount(), 0);
}

TEST_F(APIKeyVaultTest, CancelledCallerFailsBeforeAnyIdentifierTest) {
  // Empty identifiers would end in invalidIdentifier; getting CancelledError instead shows that
  // cancellation is looked at first.
  APIKeyVault vault("", "");
  auto handle = spawn(executor_, vault.load());
  // Cancelled before the executor runs, so load() meets the cancellation at its very start.
  handle.cancel();
  executor_.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), CancelledError);
}

TEST(ProviderAuthorizationErrorTest, EveryCaseHasAText) {
  // Counts through the codes as integers, so they must run from 0 without gaps and
  // networkUnavailable must stay the last; a code placed after it would not be visited.
  for (int raw = 0; raw <= static_cast<int>(Code::networkUnavailable); ++raw) {
    ProviderAuthorizationError error(static_cast<Code>(raw));
    // A description equal to the key would mean that no text was found for it.
    EXPECT_NE(error.errorDescription(), error.key()) << error.key();
    EXPECT_EQ(error.key(), error.what());
  }
  // The status of a keychain failure is not part of its text.
  EXPECT_EQ(ProviderAuthorizationError::keychain(GWStatusItemNotFound).errorDescription(),
            ProviderAuthorizationError::keychain(GWStatusKeyringLocked).errorDescription());
  EXPECT_EQ(ProviderAuthorizationError::keychain(GWStatusItemNotFound).errorDescription(),
            L10n::string("auth.provider.keychain", "Errors"));
}

}  // namespace
}  // namespace glossweave
