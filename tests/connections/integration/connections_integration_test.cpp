// The provider connections with their real parts: the Secret Service of a private gnome-keyring, the
// ChatGPT sign-in in headless Chromium against the loopback identity provider, typed keys validated by
// the loopback OpenRouter and Ollama services, and the defaults file in a temporary folder. A second
// and a third launch over the same file and keyring restore what the first one connected.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "auth/api_key_vault.h"
#include "auth/chatgpt_session.h"
#include "auth/keychain/gw_keychain.h"
#include "auth/oauth_client.h"
#include "auth/openrouter_key_exchange.h"
#include "base/manual_executor.h"
#include "base/threaded_executor.h"
#include "connections/account_adapters.h"
#include "connections/provider_coordinator.h"
#include "support/fake_chatgpt_service.h"
#include "support/fake_identity_provider.h"
#include "support/fake_ollama_service.h"
#include "support/fake_openrouter_service.h"
#include "support/headless_browser.h"
#include "support/keyring_daemon.h"
#include "support/required_part.h"
#include "support/run_task.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::FakeChatGPTService;
using testing::FakeIdentityProvider;
using testing::FakeOllamaService;
using testing::FakeOpenRouterService;
using testing::HeadlessBrowser;
using testing::KeyringDaemon;
using testing::TemporaryDirectory;

// One private keyring for the process, started before any keyring call; destroyed at exit, which
// stops the private bus and the daemon.
KeyringDaemon& keyring() {
  static KeyringDaemon daemon;
  return daemon;
}

constexpr const char* kResource = "https://api.example/v1";

// One launch of the application's connection layer over the shared services, file and keyring.
struct Launch {
  Launch(ManualExecutor& executor, ThreadedExecutor& actor, const std::filesystem::path& defaultsFile,
         FakeIdentityProvider& idp, FakeChatGPTService& chatGPT, FakeOpenRouterService& openRouter,
         FakeOllamaService& ollama)
      : defaults(defaultsFile) {
    // As the program does: the keys this launch adds are marked with its settings folder.
    GWKeychainSetSettingsFolder(defaultsFile.parent_path().c_str());
    auto http = std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{idp.caFile()});
    ChatGPTSession::Dependencies dependencies;
    dependencies.provider = OpenIDProviderSettings{idp.issuer(), kResource};
    dependencies.http = http;
    session = ChatGPTSession::create(actor, dependencies);
    OpenRouterAuthorization::Dependencies exchange;
    exchange.origin = openRouter.origin();
    exchange.http = std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{openRouter.server().caFile()});
    registry = ProviderRegistry::make(
        executor, session,
        ProviderServices{ChatGPTEndpoints{chatGPT.origin(), chatGPT.origin()}, chatGPT.transport(),
                         openRouter.origin(), openRouter.transport(), ollama.origin(), ollama.transport()});
    store = std::make_unique<ProviderConnectionStore>(executor, registry->descriptors(), &defaults);
    coordinator = std::make_unique<ProviderCoordinator>(
        executor, *store, *registry, std::make_shared<ChatGPTAppSession>(session),
        std::make_shared<OpenRouterAuthorizationAdapter>(OpenRouterAuthorization::create(actor, exchange)),
        keychainVaultFactory(), &defaults, [this](const std::string& url) { pages.push_back(url); });
    coordinator->setOnConnectionChanged(
        [this](const ConnectionID& id, bool hadNoIdentity) { changes.emplace_back(id, hadNoIdentity); });
  }
  ~Launch() { coordinator->shutdown(); }

  ProviderConnection& connection(ProviderKind kind) { return store->connection(kind); }

  FileUserDefaults defaults;
  std::shared_ptr<ChatGPTSession> session;
  std::unique_ptr<ProviderRegistry> registry;
  std::unique_ptr<ProviderConnectionStore> store;
  std::unique_ptr<ProviderCoordinator> coordinator;
  std::vector<std::string> pages;
  std::vector<std::pair<ConnectionID, bool>> changes;
};

Task<void> saveKey(APIKeyVault vault, std::string key) {
  co_await vault.save(std::move(key));
}

class ConnectionsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { executor.setWallTime(std::chrono::system_clock::now()); }

  bool settle(Launch& launch) {
    return executor.runUntil(
        [&] {
          for (ProviderKind kind : allCases<ProviderKind>()) {
            const auto& connection = launch.connection(kind);
            if (connection.phase() == ProviderConnectionPhase::restoring || connection.isConnecting() ||
                connection.isCommitting())
              return false;
          }
          return true;
        },
        60s);
  }

  ManualExecutor executor;
  ThreadedExecutor actor;
  TemporaryDirectory home;
  std::filesystem::path defaultsFile = home.path() / "glossweave" / "defaults.json";
  FakeIdentityProvider idp;
  FakeChatGPTService chatGPT;
  FakeOpenRouterService openRouter;
  FakeOllamaService ollama;
};

TEST_F(ConnectionsIntegrationTest, ConnectsAllThreeAndLaterLaunchesRestoreThem) {
  GLOSSWEAVE_REQUIRE_PART(keyring().isRunning(), "gnome-keyring (with dbus)", keyring().error());
  GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());

  std::string chatID, routerID, ollamaID;
  {
    Launch first(executor, actor, defaultsFile, idp, chatGPT, openRouter, ollama);
    first.coordinator->restore();
    ASSERT_TRUE(settle(first));
    for (ProviderKind kind : allCases<ProviderKind>())
      EXPECT_EQ(first.connection(kind).phase(), ProviderConnectionPhase::disconnected);

    // ChatGPT through the browser, which follows the identity provider back to the loopback callback.
    HeadlessBrowser browser;
    first.coordinator->connect(ProviderKind::chatGPT);
    ASSERT_TRUE(executor.runUntil([&] { return !first.pages.empty(); }, 30s));
    browser.open(first.pages.front());
    ASSERT_TRUE(settle(first));
    browser.close();
    auto& chat = first.connection(ProviderKind::chatGPT);
    ASSERT_EQ(chat.phase(), ProviderConnectionPhase::connected) << chat.errorMessage().value_or("");
    EXPECT_EQ(chat.accountLabel(), "test.user+tag@example.com");
    EXPECT_TRUE(chat.requiresPlanNotice());
    first.coordinator->acknowledgePlanUsage();
    EXPECT_TRUE(chat.hasEstablishedIdentity());

    // A key with a control character is refused before any request; the services validate the others.
    const auto requestsBefore = openRouter.requests().size();
    first.coordinator->connectKey(std::string(FakeOpenRouterService::kApiKey) + "\x7f",
                                  ProviderKind::openRouter);
    EXPECT_TRUE(first.connection(ProviderKind::openRouter).error());
    EXPECT_EQ(openRouter.requests().size(), requestsBefore);
    first.coordinator->connectKey("sk-or-v1-refused-by-the-service", ProviderKind::openRouter);
    ASSERT_TRUE(settle(first));
    EXPECT_FALSE(first.connection(ProviderKind::openRouter).hasEstablishedIdentity());
    EXPECT_TRUE(first.connection(ProviderKind::openRouter).error());

    first.coordinator->connectKey(std::string("  ") + FakeOpenRouterService::kApiKey + "\n",
                                  ProviderKind::openRouter);
    first.coordinator->connectKey(FakeOllamaService::kApiKey, ProviderKind::ollamaCloud);
    ASSERT_TRUE(settle(first));
    EXPECT_TRUE(first.connection(ProviderKind::openRouter).hasEstablishedIdentity())
        << first.connection(ProviderKind::openRouter).errorMessage().value_or("");
    EXPECT_TRUE(first.connection(ProviderKind::ollamaCloud).hasEstablishedIdentity())
        << first.connection(ProviderKind::ollamaCloud).errorMessage().value_or("");
    EXPECT_EQ(first.store->defaultProvider(), ProviderKind::ollamaCloud);
    chatID = chat.id().rawValue;
    routerID = first.connection(ProviderKind::openRouter).id().rawValue;
    ollamaID = first.connection(ProviderKind::ollamaCloud).id().rawValue;
  }

  // The next launch restores all three from the file and the keyring, reporting no change.
  {
    Launch second(executor, actor, defaultsFile, idp, chatGPT, openRouter, ollama);
    EXPECT_EQ(second.store->defaultProvider(), ProviderKind::ollamaCloud);
    second.coordinator->restore();
    ASSERT_TRUE(settle(second));
    EXPECT_EQ(second.connection(ProviderKind::chatGPT).id().rawValue, chatID);
    EXPECT_TRUE(second.connection(ProviderKind::chatGPT).hasEstablishedIdentity());
    EXPECT_FALSE(second.connection(ProviderKind::chatGPT).requiresPlanNotice());
    EXPECT_TRUE(second.connection(ProviderKind::openRouter).hasEstablishedIdentity());
    EXPECT_TRUE(second.connection(ProviderKind::ollamaCloud).hasEstablishedIdentity());
    EXPECT_TRUE(second.changes.empty());
  }

  // The Ollama key is replaced behind the application's back: the next launch reports a changed
  // connection under a new identity epoch.
  testing::runToEnd(executor, saveKey(APIKeyVault("ollama-cloud", ollamaID), "ollama-other-key"));
  {
    Launch third(executor, actor, defaultsFile, idp, chatGPT, openRouter, ollama);
    third.coordinator->restore();
    ASSERT_TRUE(settle(third));
    const auto& changed = third.connection(ProviderKind::ollamaCloud);
    EXPECT_EQ(third.changes, (std::vector<std::pair<ConnectionID, bool>>{{ConnectionID{ollamaID}, false}}));
    EXPECT_EQ(changed.epoch(), 1u);
    EXPECT_EQ(changed.credentialFingerprint(), ProviderConnectionStore::fingerprint("ollama-other-key"));
    EXPECT_EQ(third.connection(ProviderKind::openRouter).epoch(), 0u);

    // Disconnecting removes the key from the keyring.
    third.coordinator->disconnect(ProviderKind::openRouter);
    ASSERT_TRUE(executor.runUntil(
        [&] { return !third.connection(ProviderKind::openRouter).isDisconnecting(); }, 30s));
    EXPECT_FALSE(third.connection(ProviderKind::openRouter).error());
    auto stored = testing::runToEnd(executor, APIKeyVault("openrouter", routerID).load());
    EXPECT_EQ(stored, std::nullopt);
  }
}

// A settings file that cannot be read is set aside, and with it the records naming the stored keys.
// Connecting a provider again removes that provider's key left under its lost connection and keeps
// the new one; another provider's key stays until that provider is connected again.
TEST_F(ConnectionsIntegrationTest, ConnectingAgainAfterTheSettingsWereSetAsideRemovesTheLostKey) {
  GLOSSWEAVE_REQUIRE_PART(keyring().isRunning(), "gnome-keyring (with dbus)", keyring().error());

  std::string lostOllamaID, lostRouterID;
  {
    Launch first(executor, actor, defaultsFile, idp, chatGPT, openRouter, ollama);
    first.coordinator->restore();
    ASSERT_TRUE(settle(first));
    first.coordinator->connectKey(FakeOllamaService::kApiKey, ProviderKind::ollamaCloud);
    first.coordinator->connectKey(FakeOpenRouterService::kApiKey, ProviderKind::openRouter);
    ASSERT_TRUE(settle(first));
    ASSERT_TRUE(first.connection(ProviderKind::ollamaCloud).hasEstablishedIdentity());
    ASSERT_TRUE(first.connection(ProviderKind::openRouter).hasEstablishedIdentity());
    lostOllamaID = first.connection(ProviderKind::ollamaCloud).id().rawValue;
    lostRouterID = first.connection(ProviderKind::openRouter).id().rawValue;
  }

  {
    std::ofstream corrupt(defaultsFile, std::ios::trunc);
    corrupt << "{\"Glossweave.providers.configuration.v1\": ";
  }
  Launch second(executor, actor, defaultsFile, idp, chatGPT, openRouter, ollama);
  ASSERT_TRUE(second.defaults.keptUnreadableFile());
  second.coordinator->restore();
  ASSERT_TRUE(settle(second));
  auto& ollamaConnection = second.connection(ProviderKind::ollamaCloud);
  EXPECT_FALSE(ollamaConnection.hasEstablishedIdentity());
  ASSERT_NE(ollamaConnection.id().rawValue, lostOllamaID);
  EXPECT_EQ(testing::runToEnd(executor, APIKeyVault("ollama-cloud", lostOllamaID).load()),
            std::string(FakeOllamaService::kApiKey));

  second.coordinator->connectKey(FakeOllamaService::kApiKey, ProviderKind::ollamaCloud);
  ASSERT_TRUE(settle(second));
  ASSERT_TRUE(ollamaConnection.hasEstablishedIdentity()) << ollamaConnection.errorMessage().value_or("");
  ASSERT_TRUE(executor.runUntil(
      [&] { return !second.coordinator->isOperationRunning(ProviderKind::ollamaCloud); }, 30s));
  EXPECT_EQ(testing::runToEnd(executor, APIKeyVault("ollama-cloud", lostOllamaID).load()), std::nullopt);
  EXPECT_EQ(testing::runToEnd(executor, APIKeyVault("ollama-cloud", ollamaConnection.id().rawValue).load()),
            std::string(FakeOllamaService::kApiKey));
  EXPECT_EQ(testing::runToEnd(executor, APIKeyVault("openrouter", lostRouterID).load()),
            std::string(FakeOpenRouterService::kApiKey));
}

// Two settings folders (two programs, each with its own XDG_CONFIG_HOME) share one keyring. Connecting
// a provider in one never deletes the other's key for it, which may exist nowhere else.
TEST_F(ConnectionsIntegrationTest, TwoSettingsFoldersSharingOneKeyringEachKeepTheirKeys) {
  GLOSSWEAVE_REQUIRE_PART(keyring().isRunning(), "gnome-keyring (with dbus)", keyring().error());
  const std::filesystem::path otherDefaultsFile = home.path() / "other" / "glossweave" / "defaults.json";

  std::string firstID, otherID;
  {
    Launch first(executor, actor, defaultsFile, idp, chatGPT, openRouter, ollama);
    first.coordinator->restore();
    ASSERT_TRUE(settle(first));
    first.coordinator->connectKey(FakeOpenRouterService::kApiKey, ProviderKind::openRouter);
    ASSERT_TRUE(settle(first));
    ASSERT_TRUE(first.connection(ProviderKind::openRouter).hasEstablishedIdentity());
    firstID = first.connection(ProviderKind::openRouter).id().rawValue;
  }
  {
    Launch other(executor, actor, otherDefaultsFile, idp, chatGPT, openRouter, ollama);
    other.coordinator->restore();
    ASSERT_TRUE(settle(other));
    other.coordinator->connectKey(FakeOpenRouterService::kApiKey, ProviderKind::openRouter);
    ASSERT_TRUE(settle(other));
    ASSERT_TRUE(other.connection(ProviderKind::openRouter).hasEstablishedIdentity());
    ASSERT_TRUE(executor.runUntil(
        [&] { return !other.coordinator->isOperationRunning(ProviderKind::openRouter); }, 30s));
    otherID = other.connection(ProviderKind::openRouter).id().rawValue;
  }
  ASSERT_NE(firstID, otherID);
  EXPECT_EQ(testing::runToEnd(executor, APIKeyVault("openrouter", firstID).load()),
            std::string(FakeOpenRouterService::kApiKey));

  // The first folder's program starts again and finds its connection whole.
  Launch again(executor, actor, defaultsFile, idp, chatGPT, openRouter, ollama);
  again.coordinator->restore();
  ASSERT_TRUE(settle(again));
  EXPECT_TRUE(again.connection(ProviderKind::openRouter).hasEstablishedIdentity());
  EXPECT_EQ(again.connection(ProviderKind::openRouter).id().rawValue, firstID);
}

}  // namespace
}  // namespace glossweave
