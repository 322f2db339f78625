// End to end without a display: text selected in an application of the simulated desktop, a click on
// the status item, the copy capture, the popup effect, and the translation streamed from a loopback
// OpenRouter service into the context's conversation.

#include <gtest/gtest.h>

#include "connections/connection_fixtures.h"
#include "connections/coordinator/coordinator_fakes.h"
#include "connections/provider_coordinator.h"
#include "connections/provider_registry.h"
#include "connections/user_defaults.h"
#include "selection/application_activity_monitor.h"
#include "selection/copy_selection_reader.h"
#include "selection/sim_fixture.h"
#include "session/app_session_store.h"
#include "support/fake_openrouter_service.h"
#include "support/fake_service_common.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenRouterService;

// The co_return is never reached, but it makes this function a coroutine. The failure therefore
// travels in the task to whoever awaits the token, instead of being thrown at the caller.
Task<std::string> noToken() {
  throw ProviderFailure::plain(ProviderFailure::Kind::authentication);
  co_return std::string();
}

// Wires the real session, coordinator, monitor and copy reader together as a shell would. The
// simulated desktop, its clipboard and the main executor come from the second base class.
class SessionEndToEndTest : public ::testing::Test, public testing::SimDesktopFixture {
 protected:
  SessionEndToEndTest() {
    main.setWallTime(std::chrono::system_clock::now());
    // The loopback service supplies both the origin and the transport, so OpenRouter requests end
    // there.
    registry = ProviderRegistry::make(
        main, [] { return noToken(); },
        ProviderServices{{}, nullptr, service.origin(), service.transport(), {}, {}});
    store = std::make_unique<ProviderConnectionStore>(main, registry->descriptors(), &defaults);
    coordinator =
        std::make_unique<ProviderCoordinator>(main, *store, *registry, appSession, authorization,
                                              keychain.factory(), &defaults, [](const std::string&) {});
    activity = std::make_unique<ApplicationActivityMonitor>(desktop, main);
    reader = CopySelectionReader::system(desktop.platform(), main, &main, [this] { return desktop.now(); });
    session = std::make_unique<AppSessionStore>(
        main, *coordinator, reader, [this] { return activity->currentActivity(); },
        AppSessionStore::kReadingNoticeDelay);
    // Only records. Unlike the scripted fixture it does not report a ticket as visible, so a test
    // that needs a displayed popup must do that itself.
    session->onPopupEffect = [this](const PopupEffect& effect, const std::optional<PopupAnchor>& where) {
      effects.emplace_back(effect, where);
    };
    session->onRetainSource = [this](const SourceApplicationID& source) {
      return activity->ensureTracked(source);
    };
    // Copies go to the same simulated clipboard the capture uses, so a refused write there reaches
    // copyTranslation as a failure.
    session->onCopyToPasteboard = AppSessionStore::pasteboardWriter(desktop);
    coordinator->setOnReady([this](const ConnectionID&) { session->resumePendingTranslations(); });
    // Comes last, so that whatever the observation reports at once finds its callbacks in place.
    session->startSelectionObservation();
  }

  // The session refers to the coordinator and is therefore shut down first. The executor then runs
  // the work still queued while the service and the stores are alive.
  ~SessionEndToEndTest() override {
    session->shutdown();
    coordinator->shutdown();
    session.reset();
    main.runUntilIdle();
  }

  // OpenRouter connected with a typed key the loopback service accepts, on its model.
  void connectOpenRouter() {
    // The model list and the choice of model are set before the key is connected, so they are in
    // place when the connection is established.
    service.setModelPages({{FakeOpenRouterService::model("vendor/model")}});
    store->setFreeOnly(false, ProviderKind::openRouter);
    store->setModel(testing::kindModel(ProviderKind::openRouter, "vendor/model"), ProviderKind::openRouter);
    coordinator->connectKey(FakeOpenRouterService::kApiKey, ProviderKind::openRouter);
    // An established identity alone is not enough: the wait also lasts until connecting and
    // committing are over. ASSERT_TRUE returns from the function on failure, which is why this
    // helper returns void.
    ASSERT_TRUE(main.runUntil([&] {
      const auto& connection = store->connection(ProviderKind::openRouter);
      return connection.hasEstablishedIdentity() && !connection.isConnecting() && !connection.isCommitting();
    }));
    store->setDefaultProvider(ProviderKind::openRouter);
  }

  // Declared first and so destroyed last, after everything that uses its transport.
  FakeOpenRouterService service;
  InMemoryUserDefaults defaults;
  testing::FakeKeychain keychain;
  std::shared_ptr<testing::FakeAppSession> appSession = std::make_shared<testing::FakeAppSession>();
  std::shared_ptr<testing::FakeOpenRouterAuthorizing> authorization =
      std::make_shared<testing::FakeOpenRouterAuthorizing>();
  std::unique_ptr<ProviderRegistry> registry;
  std::unique_ptr<ProviderConnectionStore> store;
  std::unique_ptr<ProviderCoordinator> coordinator;
  std::unique_ptr<ApplicationActivityMonitor> activity;
  std::shared_ptr<CopySelectionReader> reader;
  std::unique_ptr<AppSessionStore> session;
  std::vector<std::pair<PopupEffect, std::optional<PopupAnchor>>> effects;
};

TEST_F(SessionEndToEndTest, ASelectionIsCapturedAndTranslatedIntoItsConversation) {
  connectOpenRouter();
  testing::ChatCompletionScript script;
  // The pieces are joined as they come; the space in "Hallo Welt" belongs to the first one.
  script.deltas = {"Hallo ", "Welt"};
  service.setCompletion(script);

  const PopupAnchor anchor{{1800, 0, 24, 24}, {0, 24, 1920, 1056}};
  // No ready report comes before this click; the capture works from the frontmost application
  // alone.
  session->statusIconClicked(anchor);
  ASSERT_TRUE(runVirtualUntil([&] { return !session->isReadingSelection(); }));
  ASSERT_EQ(session->phase().kind(), SessionPhase::Kind::conversation);
  const Uuid id = *session->phase().conversationID();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(effects.back().first.isShow());
  EXPECT_EQ(effects.back().first.ticket()->content, PopupContent::conversation(id));
  EXPECT_EQ(effects.back().second, anchor);
  // The user's clipboard is back as it was.
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);

  // Keeps the context at hand for as long as the reference to its translation below is used.
  auto context = session->contexts().context(id);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->sourceApplication(), sourceID());
  EXPECT_EQ(context->conversation().original().sourceText(), "Hello world");
  TranslationStore& original = context->conversation().original();
  // An error ends the wait as well, so a failed request shows its message in the check below
  // instead of running into the time limit.
  ASSERT_TRUE(main.runUntil([&] { return original.hasCompletedTranslation() || original.errorMessage(); }))
      << "no translation";
  EXPECT_EQ(original.translatedText(), "Hallo Welt") << original.errorMessage().value_or("");

  // A write the desktop refuses is not shown as copied.
  session->popupVisibilityChanged(*effects.back().first.ticket(), true);
  desktop.setPasteboardRefusesWrites(true);
  session->copyTranslation(id);
  EXPECT_FALSE(context->copied());
  desktop.setPasteboardRefusesWrites(false);

  // Copying writes the translation as the clipboard's plain text.
  session->copyTranslation(id);
  ASSERT_EQ(desktop.pasteboardItems().size(), 1u);
  EXPECT_EQ(desktop.pasteboardItems()[0][0].data, "Hallo Welt");
  EXPECT_TRUE(context->copied());

  // Copying again when the desktop refuses gives up what the earlier copy showed.
  desktop.setPasteboardRefusesWrites(true);
  session->copyTranslation(id);
  // The flag was true from the copy before. A failed copy must clear it, or the popup would go on
  // claiming a success that this attempt did not have.
  EXPECT_FALSE(context->copied());
}

}  // namespace
}  // namespace glossweave
