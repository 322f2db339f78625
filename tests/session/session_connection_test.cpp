// What the session does when a provider connection or a browser authorisation changes and when another
// window of the program comes forward, and the checks a finished capture makes by itself.

#include "session/session_fixture.h"

namespace glossweave {
namespace {

using namespace testing;

TEST_F(SessionTest, AConnectionChangeEndsItsCaptureFirstThenClearsAndRetainsTheSourcesLeft) {
  connectChatGPT();
  // The browser's conversation is kept for OpenRouter; the editor's selection is read for ChatGPT.
  store->setDefaultProvider(ProviderKind::openRouter);
  const Uuid kept = captureFrom(browser, "Texto para OpenRouter");
  store->setDefaultProvider(ProviderKind::chatGPT);
  switchTo(front(editor));
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  Gate read;
  reader->enqueue(selected(editor, "Un texte pour ChatGPT"), read);
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session->isReadingSelection());
  events.clear();

  // Every effect of the change is emitted once the capture has ended.
  bool effectWhileCapturing = false;
  auto record = session->onPopupEffect;
  session->onPopupEffect = [&](const PopupEffect& effect, const std::optional<PopupAnchor>& where) {
    effectWhileCapturing |= session->capture().current().has_value();
    record(effect, where);
  };
  coordinator->disconnect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  EXPECT_FALSE(session->isReadingSelection());
  EXPECT_FALSE(effectWhileCapturing);
  EXPECT_FALSE(session->contexts().contexts().contains(editor));
  ASSERT_TRUE(session->contexts().context(kept));

  // The sources are forgotten, then the conversations left retain theirs again.
  std::vector<Event::Kind> kinds;
  std::vector<SourceApplicationID> retained;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::resetSources || event.kind == Event::Kind::retain)
      kinds.push_back(event.kind);
    if (event.kind == Event::Kind::retain) retained.push_back(*event.source);
  }
  EXPECT_EQ(kinds, (std::vector{Event::Kind::resetSources, Event::Kind::retain}));
  EXPECT_EQ(retained, std::vector{browser});

  read.open();
  executor.runUntilIdle();
  EXPECT_FALSE(session->contexts().contexts().contains(editor));
}

TEST_F(SessionTest, AChangeOfAnotherConnectionLeavesTheCaptureRunning) {
  connectChatGPT();
  Gate read;
  reader->enqueue(selected(editor, "Un texte pour ChatGPT"), read);
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  enterKey(ProviderKind::openRouter, "sk-or-v1-test");
  ASSERT_TRUE(connection(ProviderKind::openRouter).hasEstablishedIdentity());
  EXPECT_TRUE(session->isReadingSelection());
  read.open();
  executor.runUntilIdle();
  EXPECT_EQ(session->phase().kind(), SessionPhase::Kind::conversation);
}

TEST_F(SessionTest, ABrowserAuthorisationSuspendsRestorationAndHidesUnlessASelectionIsRead) {
  captureFrom(editor, "Ein Text im Editor");
  takeEffects();
  session->authorizationChanged(true);
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].isHide());
  EXPECT_TRUE(session->contexts().restorationSuspensions().contains(PopupSuspensionReason::authorization));
  session->authorizationChanged(false);
  EXPECT_TRUE(takeEffects().empty());
  EXPECT_FALSE(session->contexts().restorationSuspensions().contains(PopupSuspensionReason::authorization));

  // While a selection is read the suspension is set, but the reading notice stays.
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  Gate read;
  reader->enqueue(selected(editor, "Noch ein Text"), read);
  session->statusIconClicked(anchor);
  executor.advance(AppSessionStore::kReadingNoticeDelay);
  ASSERT_EQ(session->phase(), SessionPhase::reading(true));
  takeEffects();
  session->authorizationChanged(true);
  EXPECT_TRUE(takeEffects().empty());
  EXPECT_EQ(session->phase(), SessionPhase::reading(true));
  EXPECT_TRUE(session->contexts().restorationSuspensions().contains(PopupSuspensionReason::authorization));
  session->authorizationChanged(false);
  read.open();
  executor.runUntilIdle();
}

TEST_F(SessionTest, AnotherWindowComingForwardEndsTheReadAndHides) {
  Gate read;
  reader->enqueue(selected(editor, "Un texte"), read);
  session->statusIconClicked(anchor);
  executor.advance(AppSessionStore::kReadingNoticeDelay);
  takeEffects();
  session->hideForOtherWindow("settings");
  EXPECT_FALSE(session->isReadingSelection());
  auto effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(effects.back().isHide());
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  read.open();
  executor.runUntilIdle();
  EXPECT_EQ(session->phase(), SessionPhase::closed());
}

// A capture checks, when it finishes, that nothing it was made for has changed, even when the change
// has not been reported to the session yet.
TEST_F(SessionTest, AFinishedCaptureChecksItsApplicationAndItsConnectionItself) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another application is frontmost", [this] { activity = front(browser); }},
      {"the connection signed out",
       [this] {
         coordinator->setOnConnectionChanged({});
         coordinator->disconnect(ProviderKind::chatGPT);
         executor.runUntilIdle();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectChatGPT();
    activity = front(editor);
    Gate read;
    reader->enqueue(selected(editor, "Un texte à traduire"), read);
    session->statusIconClicked(anchor);
    executor.runUntilIdle();
    ASSERT_TRUE(session->isReadingSelection());
    c.change();
    read.open();
    executor.runUntilIdle();
    EXPECT_FALSE(session->isReadingSelection());
    EXPECT_FALSE(session->contexts().contexts().contains(editor));
    EXPECT_NE(session->phase().kind(), SessionPhase::Kind::conversation);
    coordinator->setOnConnectionChanged([this](const ConnectionID& id, bool preservingPendingInput) {
      session->connectionChanged(id, preservingPendingInput);
    });
  }
}

// A first translation waits while the connection cannot serve yet (here: the plan's notice is not
// acknowledged). Closing the conversation with Escape drops it: a closed conversation never starts a
// request later.
TEST_F(SessionTest, AWaitingFirstTranslationStartsWhenTheConnectionServesUnlessEscapeClosedIt) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed with Escape" : "shown");
    defaults.setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, false);
    chatRepository->setDefaultTranslation(ScriptedTranslation().text("Good evening").succeed());
    auto answer = CoordinatorTest::session->nextSignIn();
    coordinator->connect(ProviderKind::chatGPT);
    executor.runUntilIdle();
    answer.complete(ChatGPTAccount{"Test User", "me@example.com", true});
    executor.runUntilIdle();
    ASSERT_TRUE(connection(ProviderKind::chatGPT).requiresPlanNotice());

    const int calls = chatRepository->translationCalls();
    const Uuid id = captureFrom(closed ? browser : editor, "Guten Abend, meine Damen und Herren");
    ASSERT_EQ(session->contexts().context(id)->initialTranslationIntent(), InitialTranslationIntent::pending);
    if (closed) session->dismissPopup(*session->displayedTicket());
    coordinator->acknowledgePlanUsage();
    executor.runUntilIdle();
    EXPECT_EQ(chatRepository->translationCalls(), calls + (closed ? 0 : 1));
    coordinator->disconnect(ProviderKind::chatGPT);
    executor.runUntilIdle();
  }
}

// Put away with its untranslated input and shown again when nothing new was selected, a conversation
// carries that input into a sign-in as before.
TEST_F(SessionTest, AConversationShownAgainAfterNothingWasSelectedStillCarriesItsInput) {
  const Uuid id = captureFrom(editor, "Ein Text, der auf die Anmeldung wartet");
  session->statusIconClicked(anchor);  // put away with its input
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(issue(editor, SelectionIssue::Kind::noSelection));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_EQ(session->phase(), SessionPhase::conversation(id));

  connectChatGPT();
  auto carried = session->contexts().activeContext();
  ASSERT_TRUE(carried);
  EXPECT_NE(carried->id(), id);
  EXPECT_EQ(carried->conversation().original().sourceText(), "Ein Text, der auf die Anmeldung wartet");
}

// The same text read again keeps its conversation only when it is read for the same connection.
TEST_F(SessionTest, TheSameTextReadForAnotherConnectionStartsAnotherConversation) {
  connectChatGPT();
  const Uuid id = captureFrom(editor, "Guten Morgen, wie geht es dir heute?");
  session->popupVisibilityChanged(*session->displayedTicket(), false);
  store->setDefaultProvider(ProviderKind::openRouter);
  const Uuid again = captureFrom(editor, "Guten Morgen, wie geht es dir heute?");
  EXPECT_NE(again, id);
  EXPECT_EQ(session->contexts().context(again)->connectionID(), connection(ProviderKind::openRouter).id());
}

}  // namespace
}  // namespace glossweave
