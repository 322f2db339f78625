#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/account_credential_record.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/keychain/gw_keychain.h"
#include "auth/keychain/in_memory_keychain.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIssuer = "https://idp.example";

CredentialVault signedIn() {
  CredentialVault vault;
  vault.hostID = "urn:uuid:6f1c9c4e-2a55-4d8e-9b7a-0c1d2e3f4a5b";
  vault.registration =
      ClientRegistration{"client-123", VerifiedIdentity{kIssuer, "user-1", "Ada", "ada@example.com"}};
  TokenSet tokens;
  tokens.accessToken = "access";
  tokens.refreshToken = "refresh";
  tokens.idToken = "id.token.value";
  tokens.expiresAt = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'900'000'000);
  tokens.scopes = {"openid", "chatgpt.tokens.use.direct"};
  tokens.identityNonce = "nonce";
  vault.tokens = tokens;
  return vault;
}

struct ValidityCase {
  const char* name;
  std::function<void(CredentialVault&)> change;
  bool valid;
};

class CredentialRecordValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(CredentialRecordValidityTest, FollowsTheValidityRules) {
  CredentialVault vault = signedIn();
  GetParam().change(vault);
  if (GetParam().valid) {
    EXPECT_NO_THROW(vault.validate(kIssuer));
  } else {
    try {
      vault.validate(kIssuer);
      FAIL() << "accepted";
    } catch (const ChatGPTAuthError& error) {
      EXPECT_EQ(error.code(), ChatGPTAuthError::Code::storedDataInvalid);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CredentialRecordValidityTest,
    ::testing::Values(
        ValidityCase{"SignedIn", [](CredentialVault&) {}, true},
        ValidityCase{"Version2", [](CredentialVault& v) { v.version = 2; }, false},
        ValidityCase{"UpperCaseUUID",
                     [](CredentialVault& v) { v.hostID = "urn:uuid:6F1C9C4E-2A55-4D8E-9B7A-0C1D2E3F4A5B"; },
                     true},
        ValidityCase{"NoPrefix",
                     [](CredentialVault& v) { v.hostID = "6f1c9c4e-2a55-4d8e-9b7a-0c1d2e3f4a5b"; }, false},
        ValidityCase{"PrefixAndJunk", [](CredentialVault& v) { v.hostID = "urn:uuid:not-a-uuid"; }, false},
        ValidityCase{"PlaceholderClient",
                     [](CredentialVault& v) { v.registration->clientID = "dynamic_agent_client"; }, false},
        ValidityCase{"EmptyClient", [](CredentialVault& v) { v.registration->clientID.clear(); }, false},
        ValidityCase{"TokensWithoutIdentity", [](CredentialVault& v) { v.registration->identity.reset(); },
                     false},
        ValidityCase{"TokensWithoutRegistration", [](CredentialVault& v) { v.registration.reset(); }, false},
        ValidityCase{"SignedOutWithIdentity", [](CredentialVault& v) { v.tokens.reset(); }, true},
        ValidityCase{"SignedOutWithoutIdentity",
                     [](CredentialVault& v) {
                       v.tokens.reset();
                       v.registration->identity.reset();
                     },
                     true},
        ValidityCase{"NeverSignedIn",
                     [](CredentialVault& v) {
                       v.tokens.reset();
                       v.registration.reset();
                     },
                     true},
        ValidityCase{"ForeignIssuer", [](CredentialVault& v) { v.registration->identity->issuer += "/"; },
                     false},
        ValidityCase{"EmptySubject", [](CredentialVault& v) { v.registration->identity->subject.clear(); },
                     false},
        ValidityCase{"NoRefreshToken", [](CredentialVault& v) { v.tokens->refreshToken.reset(); }, true},
        ValidityCase{"EmptyAccessToken", [](CredentialVault& v) { v.tokens->accessToken.clear(); }, false},
        ValidityCase{"EmptyIDToken", [](CredentialVault& v) { v.tokens->idToken.clear(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialRecordTest, AccountNeedsRegistrationIdentityAndTokens) {
  CredentialVault vault = signedIn();
  EXPECT_EQ(vault.account(), (ChatGPTAccount{"Ada", "ada@example.com", true}));
  vault.tokens->scopes = {"openid"};
  EXPECT_EQ(vault.account(), (ChatGPTAccount{"Ada", "ada@example.com", false}));
  vault.tokens.reset();
  EXPECT_EQ(vault.account(), std::nullopt);
  vault.registration.reset();
  EXPECT_EQ(vault.account(), std::nullopt);
}

TEST(CredentialRecordTest, JSONLeavesAbsentPartsOutAndReadsNullsAsAbsent) {
  CredentialVault vault = signedIn();
  nlohmann::json json = vault;
  EXPECT_EQ(json.at("version"), 1);
  EXPECT_EQ(json.get<CredentialVault>(), vault);

  vault.registration.reset();
  vault.tokens.reset();
  json = vault;
  EXPECT_FALSE(json.contains("registration"));
  EXPECT_FALSE(json.contains("tokens"));

  json["registration"] = nullptr;
  json["tokens"] = nullptr;
  EXPECT_EQ(json.get<CredentialVault>(), vault);
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { GWKeychainUseInMemoryBackend(); }

  void storeRaw(const std::string& data) {
    InMemoryKeychain::insert({store_.service(), store_.account(), false, {data.begin(), data.end()}, "x"});
  }

  ChatGPTAuthError::Code loadFailure() {
    try {
      store_.load(false);
    } catch (const ChatGPTAuthError& error) {
      return error.code();
    }
    ADD_FAILURE() << "load succeeded";
    return ChatGPTAuthError::Code::authorizationFailed;
  }

  KeychainStore store_ = KeychainStore::standard(kIssuer);
};

TEST_F(KeychainStoreTest, StandardStoreNames) {
  EXPECT_EQ(store_.service(), "org.glossweave.Glossweave.chatgpt");
  EXPECT_EQ(store_.account(), "installation-v1");
}

TEST_F(KeychainStoreTest, MissingItemIsNoRecord) {
  EXPECT_EQ(store_.load(false), std::nullopt);
  EXPECT_EQ(store_.load(true), std::nullopt);
}

TEST_F(KeychainStoreTest, SavingTwiceWritesOneLocalItem) {
  CredentialVault vault = signedIn();
  store_.save(vault);
  vault.tokens->accessToken = "newer";
  store_.save(vault);

  auto items = InMemoryKeychain::items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].markedSynchronizable);
  EXPECT_EQ(items[0].label, "Glossweave \u2014 ChatGPT connection");
  EXPECT_EQ(store_.load(false), vault);
}

// The item holds the record's compact JSON, written and read without leaving a copy of a token behind:
// the same text as the record's ordinary coding.
TEST_F(KeychainStoreTest, TheItemHoldsTheRecordAsCompactJSON) {
  const CredentialVault vault = signedIn();
  store_.save(vault);
  const auto items = InMemoryKeychain::items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.end()), nlohmann::json(vault).dump());
  EXPECT_EQ(store_.load(false), vault);
}

TEST_F(KeychainStoreTest, UnreadableDataIsInvalidAndStaysStored) {
  for (std::string data :
       {std::string("not json"), std::string(R"({"version":1})"),
        std::string(R"({"version":2,"hostID":"urn:uuid:6f1c9c4e-2a55-4d8e-9b7a-0c1d2e3f4a5b"})"),
        std::string(R"({"version":1.5,"hostID":"urn:uuid:6f1c9c4e-2a55-4d8e-9b7a-0c1d2e3f4a5b"})")}) {
    GWKeychainUseInMemoryBackend();
    storeRaw(data);
    EXPECT_EQ(loadFailure(), ChatGPTAuthError::Code::storedDataInvalid) << data;
    EXPECT_EQ(InMemoryKeychain::items().size(), 1u);
  }
}

// The stored dates count seconds from 2001; one the clock cannot hold is damage, never a date some
// 584 years away.
TEST_F(KeychainStoreTest, DatesBeyondTheClockAreInvalidStoredData) {
  nlohmann::json record = signedIn();
  const nlohmann::json intact = record;
  // 2262-04-11T23:47:16Z, the clock's last second, is 8,246,626,036 s after 2001-01-01.
  for (double seconds : {8.3e9, -8.3e9 - 2 * 978307200.0, 9.0e9, -9.3e9 - 978307200.0, 1e300}) {
    for (const char* key : {"expiresAt", "earliestRefreshAt"}) {
      record = intact;
      record["tokens"][key] = seconds;
      GWKeychainUseInMemoryBackend();
      storeRaw(record.dump());
      EXPECT_EQ(loadFailure(), ChatGPTAuthError::Code::storedDataInvalid) << key << " " << seconds;
    }
  }
  for (double seconds : {8.2e9, -10.1e9}) {
    record = intact;
    record["tokens"]["expiresAt"] = seconds;
    GWKeychainUseInMemoryBackend();
    storeRaw(record.dump());
    const auto loaded = store_.load(false);
    ASSERT_TRUE(loaded && loaded->tokens) << seconds;
    const double back = std::chrono::duration<double>(loaded->tokens->expiresAt.time_since_epoch()).count();
    EXPECT_NEAR(back, seconds + 978307200.0, 1.0) << seconds;
  }
}

TEST_F(KeychainStoreTest, KeychainRefusalsCarryTheirStatus) {
  store_.save(signedIn());
  InMemoryKeychain::setLocked(true);
  try {
    store_.load(false);
    FAIL() << "read a locked keyring";
  } catch (const ChatGPTAuthError& error) {
    EXPECT_EQ(error, ChatGPTAuthError::keychain(GWStatusKeyringLocked));
    EXPECT_NE(error.errorDescription().find("status " + std::to_string(GWStatusKeyringLocked)),
              std::string::npos)
        << error.errorDescription();
  }
}

TEST(ChatGPTAuthErrorTest, EveryCaseHasATextAndTheKeychainStatusIsShown) {
  using Code = ChatGPTAuthError::Code;
  for (int raw = 0; raw <= static_cast<int>(Code::remoteRevocationUnconfirmed); ++raw) {
    ChatGPTAuthError error(static_cast<Code>(raw));
    EXPECT_NE(error.errorDescription(), error.key()) << error.key();
    EXPECT_EQ(error.key(), error.what());
  }
  EXPECT_EQ(ChatGPTAuthError::keychain(GWStatusItemNotFound),
            ChatGPTAuthError::keychain(GWStatusItemNotFound));
  EXPECT_NE(ChatGPTAuthError::keychain(GWStatusItemNotFound),
            ChatGPTAuthError::keychain(GWStatusKeyringLocked));
  EXPECT_NE(ChatGPTAuthError::keychain(GWStatusItemNotFound).errorDescription().find("status 5"),
            std::string::npos);
}

}  // namespace
}  // namespace glossweave
