// The provider page over the real connection layer: the Secret Service of a private gnome-keyring, the
// loopback OpenRouter service and a defaults file in a temporary folder. The user types a key into the
// masked field, connects, chooses a model and disconnects, all through the page's own controls.

#include <gtest/gtest.h>

#include <QAccessible>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth/api_key_vault.h"
#include "auth/chatgpt_session.h"
#include "auth/oauth_client.h"
#include "auth/openrouter_key_exchange.h"
#include "base/manual_executor.h"
#include "base/threaded_executor.h"
#include "connections/account_adapters.h"
#include "connections/provider_coordinator.h"
#include "localization/l10n.h"
#include "settings/provider_page.h"
#include "settings/settings_controls.h"
#include "settings/settings_window.h"
#include "settings/window/qt_application.h"
#include "support/fake_chatgpt_service.h"
#include "support/fake_identity_provider.h"
#include "support/fake_ollama_service.h"
#include "support/fake_openrouter_service.h"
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
using testing::KeyringDaemon;
using testing::TemporaryDirectory;

// Built on the first call and shared by the tests of this process. SetUp calls it before anything
// else, so the private bus is there before Qt or the vault can look for one.
KeyringDaemon& keyring() {
  // Destroyed at exit, which stops the private bus and the keyring daemon.
  static KeyringDaemon daemon;
  return daemon;
}

// Holds the whole stack under the page, with fake services at the far end. SetUp prepares what
// needs no connection layer, launch() builds that layer, and each test then makes its own window.
// Work runs on two executors: `executor` advances only when the test runs it, while `actor` serves
// the session and the OpenRouter authorization.
class ProviderPageIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring();
    testing::qtApplication();
    L10n::configure("en", {});
    executor.setWallTime(std::chrono::system_clock::now());
    // One model costs nothing and the other has a price, so the free-only policy offers the first
    // and hides the second until it is turned off.
    openRouter.setModelPages(
        {{FakeOpenRouterService::model("vendor/free-model", R"({"prompt": "0", "completion": "0"})"),
          FakeOpenRouterService::model("vendor/paid-model",
                                       R"({"prompt": "0.000001", "completion": "0.000002"})")}});
  }

  // The window goes first because it holds a plain pointer to the coordinator. Shutdown comes
  // next, and the last run lets the work it queued finish while the store, registry and services
  // still exist. The coordinator is null when a test ended before launch().
  void TearDown() override {
    window.reset();
    if (coordinator) coordinator->shutdown();
    executor.runUntilIdle();
  }

  // Builds from the bottom up: session, registry, store, coordinator. The order is fixed, since
  // the store takes its descriptors from the registry and the coordinator takes references to
  // both. Tests call it after their keyring check, and may still replace the page opener before
  // restore().
  void launch() {
    auto http = std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{idp.caFile()});
    ChatGPTSession::Dependencies dependencies;
    dependencies.provider = OpenIDProviderSettings{idp.issuer(), "https://api.example/v1"};
    dependencies.http = http;
    session = ChatGPTSession::create(actor, dependencies);
    OpenRouterAuthorization::Dependencies exchange;
    exchange.origin = openRouter.origin();
    // A second client, because the OpenRouter server has its own CA file and the client above was
    // given the identity provider's.
    exchange.http = std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{openRouter.server().caFile()});
    registry = ProviderRegistry::make(
        executor, session,
        ProviderServices{ChatGPTEndpoints{chatGPT.origin(), chatGPT.origin()}, chatGPT.transport(),
                         openRouter.origin(), openRouter.transport(), ollama.origin(), ollama.transport()});
    store = std::make_unique<ProviderConnectionStore>(executor, registry->descriptors(), &defaults);
    coordinator = std::make_unique<ProviderCoordinator>(
        executor, *store, *registry, std::make_shared<ChatGPTAppSession>(session),
        std::make_shared<OpenRouterAuthorizationAdapter>(OpenRouterAuthorization::create(actor, exchange)),
        keychainVaultFactory(), &defaults, [](const std::string&) {});
    // The only link from the settings state to the coordinator. The coordinator is looked up when
    // the callback runs, so it must exist whenever the visible provider can change, including
    // while TearDown destroys the window.
    settings.setOnVisibleProviderChange(
        [this](std::optional<ProviderKind> kind) { coordinator->setVisiblePanel(kind); });
  }

  ProviderConnection& openRouterConnection() { return store->connection(ProviderKind::openRouter); }

  // Runs the executor and the event loop until `done`, waiting for the services and the keyring.
  bool until(const std::function<bool()>& done) {
    // The services and the keyring answer in real time, so the limit is taken from the steady
    // clock and not from the manual executor. The condition is tested after both loops have run,
    // possibly many times, so `done` must tolerate a page or button that is not there yet.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      executor.runUntilIdle();
      QApplication::processEvents();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Null while the window shows a page of another type. Tests ask again after each wait instead of
  // keeping the pointer, since running the event loop may change the current page.
  ProviderPage* page() { return qobject_cast<ProviderPage*>(window->currentPage()); }

  // Events are processed first so that pending layout and painting are in the picture.
  void save(const std::string& name) {
    QApplication::processEvents();
    window->grab().save(
        QString::fromStdString((testing::picturesFolder() / ("en-integration-" + name + ".png")).string()));
  }

  // Finds a button by its localized text, so the key must be the one the page uses for its title.
  // Hidden buttons do not count, and the result is null when none matches: wait for it with
  // until() before clicking.
  QPushButton* button(const char* key) {
    for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
      if (candidate->text() == QString::fromStdString(L10n::string(key)) && candidate->isVisible())
        return candidate;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the order here matters: executors and fake services
  // outlive the session, registry, store and coordinator that use them, and the window goes before
  // them all. `home` precedes `defaults`, whose path is made from it.
  ManualExecutor executor;
  ThreadedExecutor actor;
  TemporaryDirectory home;
  FileUserDefaults defaults{home.path() / "glossweave" / "defaults.json"};
  FakeIdentityProvider idp;
  FakeChatGPTService chatGPT;
  FakeOpenRouterService openRouter;
  FakeOllamaService ollama;
  std::shared_ptr<ChatGPTSession> session;
  std::unique_ptr<ProviderRegistry> registry;
  std::unique_ptr<ProviderConnectionStore> store;
  std::unique_ptr<ProviderCoordinator> coordinator;
  SettingsCoordinator settings{&defaults, executor, nullptr};  // the page under test needs no check
  AppLanguageStore language{nullptr, [] { return std::vector<std::string>{"en"}; }};
  std::unique_ptr<SettingsWindow> window;
};

TEST_F(ProviderPageIntegrationTest, EnterAKeyConnectChooseAModelAndDisconnect) {
  GLOSSWEAVE_REQUIRE_PART(keyring().isRunning(), "gnome-keyring (with dbus)", keyring().error());
  launch();
  coordinator->restore();
  // restore() finishes on the executor, so the test waits for a settled phase before it opens the
  // settings.
  ASSERT_TRUE(until([&] { return openRouterConnection().phase() == ProviderConnectionPhase::disconnected; }));

  settings.open(ProviderKind::openRouter);
  settings.select(SettingsPage::translation, ProviderKind::openRouter);
  window = std::make_unique<SettingsWindow>(executor, settings, language, nullptr, coordinator.get(),
                                            SettingsActions{});
  window->resize(640, 560);
  window->show();
  // The settings state is told of the visibility by hand; the provider then reaches the
  // coordinator through the callback set in launch(), which the visiblePanel() check below
  // confirms.
  settings.windowVisibilityChanged(true);
  ASSERT_TRUE(until([&] { return page() != nullptr; }));
  EXPECT_EQ(coordinator->visiblePanel(), ProviderKind::openRouter);

  // Type the key (with the spaces a paste may bring) and press Return.
  page()->setShowsKeyEntry(true);
  page()->keyField()->setFocus();
  QTest::keyClicks(page()->keyField(),
                   QStringLiteral(" ") + QString::fromLatin1(FakeOpenRouterService::kApiKey));
  // Assistive tools read a password entry of dots, one a character, never the key.
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(page()->keyField());
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->role(), QAccessible::EditableText);
  EXPECT_TRUE(field->state().passwordEdit);
  EXPECT_EQ(field->text(QAccessible::Name), QString::fromStdString(L10n::string("connection.api_key")));
  ASSERT_NE(field->textInterface(), nullptr);
  const int typed = field->textInterface()->characterCount();
  EXPECT_EQ(typed, static_cast<int>(page()->keyDraft().characterCount()));
  EXPECT_GT(typed, 0);
  EXPECT_EQ(field->textInterface()->text(0, typed), QString(typed, QChar(0x2022)));
  QTest::keyClick(page()->keyField(), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return openRouterConnection().hasEstablishedIdentity(); }))
      << openRouterConnection().errorMessage().value_or("");
  // The draft must be emptied once the connection stands, so that the key does not stay in the
  // field.
  ASSERT_TRUE(until([&] { return page() && page()->keyDraft().isEmpty(); }));
  // Kept as a copy, because the vault entry is looked up by this id again after the disconnect.
  const ConnectionID connectionID = openRouterConnection().id();
  // Read through a new vault object, so the value comes from the keyring itself. It equals the key
  // without the typed leading space, which shows that the space was dropped on the way.
  EXPECT_EQ(testing::runToEnd(executor, APIKeyVault("openrouter", connectionID.rawValue).load()),
            std::optional<std::string>(FakeOpenRouterService::kApiKey));

  // The catalogue arrives while the page is visible. A new OpenRouter connection spends nothing: turn
  // free-only off with its switch, then choose the paid model in the pop-up.
  ASSERT_EQ(openRouterConnection().spendingPolicy(), SpendingPolicy::freeOnly);
  QCheckBox* freeOnly = nullptr;
  ASSERT_TRUE(until([&] {
    for (QCheckBox* box : window->findChildren<QCheckBox*>()) {
      if (box->isVisible() && box->text() == QString::fromStdString(L10n::string("provider.free_only")))
        freeOnly = box;
    }
    return freeOnly != nullptr;
  }));
  freeOnly->click();
  ASSERT_TRUE(
      until([&] { return openRouterConnection().spendingPolicy() == SpendingPolicy::accountBilling; }));
  // Three items are the placeholder and the two models. Under free-only there would be two, so the
  // count also shows that the new policy has reached the pop-up.
  ASSERT_TRUE(until([&] {
    ModelComboBox* box = page() ? page()->modelBox() : nullptr;
    return box && box->isVisible() && box->count() == 3;
  })) <<
      [&] {
        // Runs only when the wait above failed, since gtest evaluates streamed operands only on
        // failure. It tells apart a catalogue that did not load, a policy that did not change and
        // a pop-up that did not follow.
        std::string state;
        if (auto runtime = registry->runtime(ProviderKind::openRouter)) {
          const auto& catalog = runtime->catalog();
          state += "loaded=" + std::to_string(catalog.hasLoaded()) +
                   " models=" + std::to_string(catalog.models().size()) +
                   " error=" + catalog.errorMessage().value_or("-");
          for (const auto& m : catalog.models())
            state += " [" + m.reference.modelID + " text=" + std::to_string(m.supportsText) + "]";
          state += " policy=" + std::to_string(static_cast<int>(openRouterConnection().spendingPolicy()));
          state += " established=" + std::to_string(openRouterConnection().hasEstablishedIdentity());
        }
        if (page() && page()->modelBox()) {
          state += " items=" + std::to_string(page()->modelBox()->count()) +
                   " visible=" + std::to_string(page()->modelBox()->isVisible());
        }
        return state;
      }();
  save("openrouter-connected");
  ModelComboBox* box = page()->modelBox();
  const int paid = box->findText(QStringLiteral("vendor/paid-model"), Qt::MatchContains);
  // findText gives -1 for no match and index 0 is the placeholder, so a usable model index is
  // above zero.
  ASSERT_GT(paid, 0) << box->itemText(1).toStdString();
  box->setCurrentIndex(paid);
  // Qt emits activated() for a user's choice but not for setCurrentIndex(), so the test emits it.
  // The index is set first, so that a handler reading the current item finds the paid model.
  Q_EMIT box->activated(paid);
  ASSERT_TRUE(until([&] {
    const auto& model = openRouterConnection().selectedModel();
    return model && model->reference.modelID == "vendor/paid-model";
  }));
  // The pop-up still shows the choice after the store took it over, so it was not set back.
  EXPECT_EQ(page()->modelBox()->currentIndex(), paid);

  // Disconnect removes the key from the keyring and shows the connect controls again.
  save("openrouter-model-chosen");
  ASSERT_TRUE(until([&] { return button("connection.disconnect") != nullptr; }));
  button("connection.disconnect")->click();
  // Both conditions are needed: the phase alone could be reached while the disconnect is still
  // running, and the vault is read right after this.
  ASSERT_TRUE(until([&] {
    return openRouterConnection().phase() == ProviderConnectionPhase::disconnected &&
           !openRouterConnection().isDisconnecting();
  }));
  EXPECT_EQ(testing::runToEnd(executor, APIKeyVault("openrouter", connectionID.rawValue).load()),
            std::nullopt);
  ASSERT_TRUE(until([&] { return button("connection.openrouter_continue") != nullptr; }));
  save("openrouter-disconnected");
}

// "Connect with OpenRouter" when the browser cannot show the exchange page (here: an opener that finds
// no browser): the page says so and offers the connection again, instead of checking for ever.
TEST_F(ProviderPageIntegrationTest, ConnectWithOpenRouterWhenNoBrowserOpensSaysSo) {
  GLOSSWEAVE_REQUIRE_PART(keyring().isRunning(), "gnome-keyring (with dbus)", keyring().error());
  launch();
  const std::filesystem::path opener = home.path() / "xdg-open-without-browser";
  // Stands in for an opener that fails: it writes its message to standard error and exits with a
  // non-zero status. The temporary stream closes the file at the end of the statement, so it is
  // complete before it is run.
  std::ofstream(opener) << "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // Replaces the opener before the connect button can be pressed, so no real browser is started.
  coordinator->setPageOpener(openPageAction(std::make_shared<XdgURLOpener>(opener.string())));
  coordinator->restore();
  ASSERT_TRUE(until([&] { return openRouterConnection().phase() == ProviderConnectionPhase::disconnected; }));

  settings.open(ProviderKind::openRouter);
  settings.select(SettingsPage::translation, ProviderKind::openRouter);
  window = std::make_unique<SettingsWindow>(executor, settings, language, nullptr, coordinator.get(),
                                            SettingsActions{});
  window->resize(640, 560);
  window->show();
  settings.windowVisibilityChanged(true);
  ASSERT_TRUE(until([&] { return button("connection.openrouter_continue") != nullptr; }));
  button("connection.openrouter_continue")->click();
  const QString said = QString::fromStdString(L10n::string("connection.browser_unavailable"));
  // A label counts only while visible, since a hidden one with the same text would tell the user
  // nothing.
  const auto shown = [&] {
    for (QLabel* label : window->findChildren<QLabel*>())
      if (label->isVisible() && label->text() == said) return true;
    return false;
  };
  // Waits for the end of the attempt and for the message together, so neither a message during a
  // running attempt nor a silent end passes.
  ASSERT_TRUE(until([&] { return !openRouterConnection().isConnecting() && shown(); }))
      << openRouterConnection().errorMessage().value_or("no error");
  EXPECT_FALSE(coordinator->isAuthorizing());
  EXPECT_TRUE(until([&] { return button("connection.openrouter_continue") != nullptr; }));
  save("openrouter-no-browser");
}

}  // namespace
}  // namespace glossweave
