// Dismissals, automatic restoration, application switches, outside presses and quitting sources.

#include "session/session_fixture.h"

namespace glossweave {
namespace {

using namespace testing;

enum class Dismissal { statusItem, outsidePress, escape };

struct DismissalCase {
  const char* name;
  Dismissal dismissal;
  bool suspends;      // restoration suspended until the next invocation
  bool remembered;    // offered again by a later click
  bool keepsRequest;  // the running translation goes on
};

class DismissalTest : public SessionTest, public ::testing::WithParamInterface<DismissalCase> {};

TEST_P(DismissalTest, WhatEachDismissalKeeps) {
  const auto& param = GetParam();
  connectChatGPT();
  Gate stream;
  chatRepository->enqueueTranslation(
      ScriptedTranslation().text("Good").pause(stream).text(" evening").succeed());
  const Uuid id = captureFrom(editor, "Guten Abend, meine Damen und Herren");
  auto context = session->contexts().context(id);
  ASSERT_TRUE(context->conversation().isWorking());
  takeEffects();

  switch (param.dismissal) {
    case Dismissal::statusItem:
      session->statusIconClicked(anchor);
      break;
    case Dismissal::outsidePress:
      session->outsidePointerPressed(AppSessionStore::uptimeOf(executor));
      break;
    case Dismissal::escape:
      session->dismissPopup(*session->displayedTicket());
      break;
  }
  const auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 2u);  // the end of a reading notice (none), then the dismissal
  EXPECT_TRUE(effects[0].isNone());
  EXPECT_TRUE(effects[1].isHide());
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  EXPECT_EQ(session->contexts().restorationSuspensions().contains(PopupSuspensionReason::userDismissal),
            param.suspends);
  EXPECT_EQ(session->contexts().lastDismissedContext() == context, param.remembered);
  EXPECT_EQ(context->dismissedInputRetention().has_value(), param.remembered);
  EXPECT_FALSE(context->allowsAutomaticRestore());
  EXPECT_EQ(context->conversation().isWorking(), param.keepsRequest);
  stream.open();
  executor.runUntilIdle();
  EXPECT_EQ(context->conversation().original().hasCompletedTranslation(), param.keepsRequest);

  // Returning to the editor from elsewhere never restores a dismissed conversation.
  switchTo(front(browser));
  switchTo(front(editor));
  EXPECT_EQ(session->phase(), SessionPhase::closed());
}

INSTANTIATE_TEST_SUITE_P(
    Dismissals, DismissalTest,
    ::testing::Values(DismissalCase{"SecondClick", Dismissal::statusItem, true, true, true},
                      DismissalCase{"PressOutside", Dismissal::outsidePress, true, true, true},
                      DismissalCase{"Escape", Dismissal::escape, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

class RestorationTest : public SessionTest {
 protected:
  // The editor's and the browser's conversations; the browser's is on screen.
  void twoConversations() {
    editorID = captureFrom(editor, "Erster Text aus dem Editor");
    browserID = captureFrom(browser, "Zweiter Text aus dem Browser");
    takeEffects();
  }
  Uuid editorID;
  Uuid browserID;
};

TEST_F(RestorationTest, ReturningToAnApplicationRestoresItsConversation) {
  twoConversations();
  switchTo(front(editor));
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(isShow(effects[0], PopupDisplayMode::restoration, editorID));
  EXPECT_EQ(session->phase(), SessionPhase::conversation(editorID));
  // An application without a conversation hides it; this application itself changes nothing.
  switchTo({ActiveApplication::glossweave(), activity.revision});
  EXPECT_TRUE(takeEffects().empty());
  switchTo(front(app(77)));
  effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].isHide());
}

TEST_F(RestorationTest, TheSameActivationReportedAgainLeavesTheRestoredConversationAsItIs) {
  twoConversations();
  switchTo(front(editor));
  ASSERT_EQ(takeEffects().size(), 1u);
  const PopupPresentationTicket shown = *session->displayedTicket();
  switchTo(activity);
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].isNone());
  EXPECT_EQ(session->displayedTicket(), shown);
  EXPECT_EQ(session->contexts().presentationRevision(), shown.revision);
}

struct EarlyPressCase {
  const char* name;
  // When the press happened, in seconds after the restoration was handled (0.25 s after the start).
  double sinceRestoration;
};

class EarlyPressTest : public RestorationTest, public ::testing::WithParamInterface<EarlyPressCase> {};

TEST_P(EarlyPressTest, APressAtOrBeforeTheRestorationPutsAwayTheConversationItReplaced) {
  twoConversations();
  executor.advance(250ms);
  switchTo(front(editor));  // handled 0.25 s after the start
  const double restoredAt = AppSessionStore::uptimeOf(executor);
  ASSERT_EQ(session->contexts().restorationTransitionStart(), restoredAt);
  executor.advance(40ms);
  takeEffects();

  session->outsidePointerPressed(restoredAt + GetParam().sinceRestoration);
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_TRUE(effects[1].isHide());
  auto lastDismissed = session->contexts().lastDismissedContext();
  ASSERT_TRUE(lastDismissed);
  EXPECT_EQ(lastDismissed->id(), browserID);
  EXPECT_FALSE(session->contexts().restorationTransitionStart());
  EXPECT_FALSE(session->contexts().context(editorID)->allowsAutomaticRestore());
}

INSTANTIATE_TEST_SUITE_P(PressTimes, EarlyPressTest,
                         ::testing::Values(EarlyPressCase{"StampedBefore", -0.15},
                                           EarlyPressCase{"StampedExactlyAtIt", 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestorationTest, APressAfterTheRestorationPutsAwayTheRestoredConversation) {
  twoConversations();
  switchTo(front(editor));
  const double restoredAt = AppSessionStore::uptimeOf(executor);
  takeEffects();
  session->outsidePointerPressed(restoredAt + 0.001);
  auto lastDismissed = session->contexts().lastDismissedContext();
  ASSERT_TRUE(lastDismissed);
  EXPECT_EQ(lastDismissed->id(), editorID);
  EXPECT_TRUE(session->contexts().context(browserID)->allowsAutomaticRestore());
}

TEST_F(RestorationTest, ABrowserAuthorisationHidesInsteadOfRestoringUntilItEnds) {
  twoConversations();
  session->authorizationChanged(true);
  takeEffects();
  switchTo(front(editor));
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].isHide());
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  // Ended, the next switch restores again.
  session->authorizationChanged(false);
  switchTo(front(browser));
  effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(isShow(effects[0], PopupDisplayMode::restoration, browserID));
}

TEST_F(RestorationTest, ASwitchEndsACaptureBoundToTheFrontmostSourceBeforeRestoring) {
  twoConversations();
  // A capture of the browser's selection, which must keep the browser frontmost.
  Gate read;
  reader->enqueue(selected(browser, "Zweiter Text aus dem Browser"), read);
  session->popupVisibilityChanged(*session->displayedTicket(), false);  // the window closed by itself
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(browser));
  session->statusIconClicked(anchor);  // a new selection revision: captures again
  executor.runUntilIdle();
  ASSERT_TRUE(session->isReadingSelection());
  takeEffects();
  // Another application comes forward: the capture (frontmost source only) is cancelled first, then
  // the editor's conversation may be restored.
  switchTo(front(editor));
  EXPECT_FALSE(session->isReadingSelection());
  auto effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(isShow(effects.back(), PopupDisplayMode::restoration, editorID));
  read.open();
  executor.runUntilIdle();
  EXPECT_EQ(session->phase(), SessionPhase::conversation(editorID));
}

TEST_F(SessionTest, APressOutsideWhileClosedWithRestorationSuspendedDoesNothing) {
  captureFrom(editor, "Ein Text, der übersetzt werden soll");
  session->outsidePointerPressed(1.0);
  takeEffects();
  session->outsidePointerPressed(2.0);
  EXPECT_TRUE(takeEffects().empty());

  // While a selection is read, a press outside cancels the capture and hides.
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(selected(editor, "Noch ein Text"), Gate());
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session->isReadingSelection());
  takeEffects();
  session->outsidePointerPressed(3.0);
  EXPECT_FALSE(session->isReadingSelection());
  const auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_TRUE(effects[1].isHide());
}

TEST_F(SessionTest, ASourceThatTerminatesInsideTheObservationIsForgottenBeforeTheSwitchGoesOn) {
  const Uuid id = captureFrom(browser, "Ein Text aus dem Browser");
  switchTo(front(editor));
  takeEffects();
  // The browser already quit when it comes to the front again.
  terminated.insert(browser);
  switchTo(front(browser));
  // The nested termination dropped the conversation (nothing was on screen), then the switch found
  // nothing to restore for the browser and hid the popup.
  const auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_TRUE(effects[0].isNone());
  EXPECT_TRUE(effects[1].isHide());
  EXPECT_FALSE(session->contexts().context(id));
  EXPECT_FALSE(session->observedSelectionSource());
  EXPECT_FALSE(session->selectionRevision(browser));
  EXPECT_EQ(session->phase(), SessionPhase::closed());
}

TEST_F(SessionTest, ASourceQuittingWhileItsConversationIsShownHidesAndDropsIt) {
  const Uuid id = captureFrom(editor, "Ein Text aus dem Editor");
  takeEffects();
  session->sourceTerminated(editor);
  const auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].isHide());
  EXPECT_FALSE(session->contexts().context(id));
  EXPECT_FALSE(session->contexts().activeContext());
  EXPECT_FALSE(session->selectionRevision(editor));
}

// A source that closes during its capture hands the front on before its end is reported: the switch
// cancels the capture, and the end still answers the click when it is told while the capture's reader
// still works on it, or when the reader, done, finds the source gone. A source that still ran when the
// reader was done and ends later says nothing.
TEST_F(SessionTest, ASourceEndingJustAfterTheSwitchItCausedStillAnswersTheClick) {
  enum class End { toldWhileTheReaderWorks, goneWhenTheReaderIsDone, laterThanTheReader };
  for (const bool toSettings : {false, true})
    for (const End end :
         {End::toldWhileTheReaderWorks, End::goneWhenTheReaderIsDone, End::laterThanTheReader}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(end)) +
                   (toSettings ? ", to the settings window" : ", to another application"));
      terminated.clear();
      Gate read;
      reader->enqueue(selected(editor, "Text"), read);
      session->statusIconClicked(anchor);
      executor.runUntilIdle();
      ASSERT_TRUE(session->capture().current());
      if (toSettings) {
        // The window tells of its activation before the change of front is reported.
        session->settingsWindowActivated();
        session->applicationActivityChanged({ActiveApplication::glossweave(), activity.revision + 1});
      } else {
        switchTo(front(browser));
      }
      EXPECT_FALSE(session->capture().current());
      takeEffects();
      if (end == End::toldWhileTheReaderWorks) session->sourceTerminated(editor);
      if (end == End::goneWhenTheReaderIsDone) terminated.insert(editor);
      read.open();
      executor.runUntilIdle();
      if (end == End::laterThanTheReader) session->sourceTerminated(editor);
      if (end == End::laterThanTheReader) {
        EXPECT_NE(session->phase(), SessionPhase::notice(SelectionIssue::sourceClosed()));
      } else {
        EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::sourceClosed()));
        const auto effects = takeEffects();
        ASSERT_FALSE(effects.empty());
        EXPECT_TRUE(effects.back().isShow());
        session->outsidePointerPressed(5.0);
      }
      terminated.clear();
      switchTo(front(editor));
      takeEffects();
    }
}

// The click gets its answer: the notice says the application closed, and stays as the front changes
// by itself once the source's windows are gone (to this program's settings window, or to another
// application), until the user puts it away.
TEST_F(SessionTest, ASourceQuittingDuringItsCaptureCancelsItAndSaysSo) {
  reader->enqueue(selected(editor, "Text"), Gate());
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  takeEffects();
  session->sourceTerminated(editor);
  EXPECT_FALSE(session->isReadingSelection());
  EXPECT_FALSE(session->capture().current());
  EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::sourceClosed()));
  auto effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(effects.back().isShow());
  const PopupPresentationTicket notice = *effects.back().ticket();

  // The window manager gives the front to the settings window.
  const ApplicationActivitySnapshot ownFront{ActiveApplication::glossweave(), activity.revision + 1};
  session->applicationActivityChanged(ownFront);
  session->settingsWindowActivated();
  EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::sourceClosed()));
  EXPECT_TRUE(takeEffects().empty());
  EXPECT_TRUE(session->acceptsPresentation(notice, ownFront));

  switchTo(front(browser));
  EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::sourceClosed()));
  effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  ASSERT_TRUE(effects.back().isShow());
  EXPECT_TRUE(session->acceptsPresentation(*effects.back().ticket(), activity));

  session->outsidePointerPressed(5.0);
  EXPECT_EQ(session->phase(), SessionPhase::closed());
}

TEST_F(SessionTest, InteractionElsewhereEndsAHandoffAndRefreshesTheSelection) {
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  // The pointer is in the menu bar while the browser comes forward: the editor's selection is kept.
  session->isMenuBarInteraction = [] { return true; };
  switchTo(front(browser));
  ASSERT_TRUE(session->handoffTarget());
  EXPECT_EQ(session->handoffTarget()->source, editor);
  session->isMenuBarInteraction = [] { return false; };
  events.clear();

  // Typing in the browser ends it.
  session->externalInteraction();
  EXPECT_FALSE(session->handoffTarget());
  EXPECT_EQ(session->selectionAvailability(), SelectionAvailability::idle);
  EXPECT_EQ(session->observedSelectionSource(), browser);
  std::vector<Event::Kind> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector{Event::Kind::effect, Event::Kind::availability, Event::Kind::observe,
                                Event::Kind::refresh, Event::Kind::effect}));

  // A key press in the observed application with nothing to end changes nothing.
  events.clear();
  session->externalInteraction();
  EXPECT_TRUE(events.empty());
}

TEST_F(SessionTest, WorkToPreserveWhileStreamingOrWithAnUnsentDraft) {
  // Every connection has finished restoring; ChatGPT comes back signed in.
  defaults.setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, true);
  auto account = CoordinatorTest::session->nextAccount();
  EXPECT_TRUE(session->hasWorkToPreserve());  // restoring
  coordinator->restore();
  executor.runUntilIdle();
  account.complete(ChatGPTAccount{"Test User", "me@example.com", true});
  executor.runUntilIdle();
  ASSERT_EQ(connection(ProviderKind::chatGPT).phase(), ProviderConnectionPhase::connected);
  EXPECT_FALSE(session->hasWorkToPreserve());
  Gate stream;
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Hi").pause(stream).succeed());
  chatRepository->setDefaultTranslation(ScriptedTranslation().text("Hi there").succeed());
  const Uuid id = captureFrom(editor, "Salut tout le monde");
  auto context = session->contexts().context(id);
  EXPECT_TRUE(context->conversation().isWorking());
  EXPECT_TRUE(session->hasWorkToPreserve());
  stream.open();
  executor.runUntilIdle();
  EXPECT_FALSE(session->hasWorkToPreserve());
  context->conversation().setComposerDraft("Merci, à demain");
  EXPECT_TRUE(session->hasWorkToPreserve());
  context->conversation().setComposerDraft("  \n");
  EXPECT_FALSE(session->hasWorkToPreserve());
}

}  // namespace
}  // namespace glossweave

namespace glossweave {
namespace {

using namespace testing;

TEST_F(SessionTest, AFreshStoreIsClosedIdleAndQuiet) {
  AppSessionStore fresh(
      executor, *coordinator, reader, [this] { return activity; }, AppSessionStore::kReadingNoticeDelay);
  int calls = 0;
  fresh.onPopupEffect = [&](const PopupEffect&, const std::optional<PopupAnchor>&) { ++calls; };
  fresh.onAvailabilityChanged = [&](SelectionAvailability) { ++calls; };
  executor.runUntilIdle();
  EXPECT_EQ(fresh.phase(), SessionPhase::closed());
  EXPECT_EQ(fresh.selectionAvailability(), SelectionAvailability::idle);
  EXPECT_FALSE(fresh.capture().current());
  EXPECT_FALSE(fresh.observedTarget());
  EXPECT_EQ(calls, 0);
}

TEST_F(SessionTest, ShutdownForgetsTargetsCancelsTheCaptureAndReportsIdleAlways) {
  connectChatGPT();
  Gate stream;
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Hi").pause(stream).succeed());
  const Uuid id = captureFrom(browser, "Salut à tous");
  ASSERT_TRUE(session->contexts().context(id)->conversation().isWorking());
  session->selectionAvailabilityChanged(SelectionAvailability::idle, std::nullopt);
  reader->enqueue(selected(browser, "Salut"), Gate());
  session->popupVisibilityChanged(*session->displayedTicket(), false);
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session->isReadingSelection());
  events.clear();
  session->shutdown();
  EXPECT_FALSE(session->isReadingSelection());
  EXPECT_FALSE(session->handoffTarget());
  EXPECT_FALSE(session->observedTarget());
  EXPECT_FALSE(session->displayedTicket());
  EXPECT_EQ(availabilityReports(), std::vector{SelectionAvailability::idle});
  EXPECT_FALSE(session->contexts().context(id)->conversation().isWorking());
  EXPECT_EQ(session->phase(), SessionPhase::closed());
}

TEST_F(SessionTest, VisibilityReportsForOtherTicketsChangeNothing) {
  captureFrom(editor, "Ein Text");
  const PopupPresentationTicket shown = *session->displayedTicket();
  PopupPresentationTicket other = shown;
  other.revision += 1;
  session->popupVisibilityChanged(other, true);  // refused: not the current revision
  EXPECT_EQ(session->displayedTicket(), shown);
  session->popupVisibilityChanged(other, false);
  EXPECT_EQ(session->displayedTicket(), shown);
  // An effect that changes nothing keeps the shown ticket; a hide forgets it.
  takeEffects();
  switchTo(activity);
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].isNone());
  EXPECT_EQ(session->displayedTicket(), shown);
  session->hideForOtherWindow("settings");
  EXPECT_FALSE(session->displayedTicket());
}

}  // namespace
}  // namespace glossweave

namespace glossweave {
namespace {

using namespace testing;

TEST_F(SessionTest, WithThePointerInTheMenuBarAShownConversationStaysAndAHandoffIsKept) {
  const Uuid id = captureFrom(editor, "Ein Text im Editor");
  takeEffects();
  session->isMenuBarInteraction = [] { return true; };
  switchTo(front(browser));
  EXPECT_TRUE(takeEffects().empty());
  EXPECT_EQ(session->phase(), SessionPhase::conversation(id));
  ASSERT_TRUE(session->handoffTarget());
  EXPECT_EQ(session->handoffTarget()->source, editor);
  EXPECT_EQ(session->handoffActivity(), activity);
  // Availability reports are set aside while the hand-off is held, readiness included.
  events.clear();
  session->selectionAvailabilityChanged(SelectionAvailability::idle, std::nullopt);
  EXPECT_TRUE(availabilityReports().empty());
  // Back to the hand-off's source: it stays, nothing is restored or hidden.
  session->isMenuBarInteraction = [] { return false; };
  switchTo(front(editor));
  EXPECT_TRUE(session->handoffTarget());
  EXPECT_TRUE(takeEffects().empty());
}

TEST_F(SessionTest, AReadingNoticeStaysAcceptableWhileItsCaptureAcceptsTheFrontmostApplication) {
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  // The capture reads the editor's selection through a hand-off from the browser, so it may
  // activate the editor.
  session->isMenuBarInteraction = [] { return true; };
  switchTo(front(browser));
  session->isMenuBarInteraction = [] { return false; };
  reader->enqueue(selected(editor, "Ein Text"), Gate());
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session->capture().current());
  EXPECT_TRUE(session->capture().current()->allowsSourceActivation);
  ASSERT_TRUE(reader->reads.back().allowsActivation);
  executor.advance(AppSessionStore::kReadingNoticeDelay);
  const auto effects = takeEffects();
  ASSERT_TRUE(isShow(effects.back(), PopupDisplayMode::selectionRead));
  const PopupPresentationTicket ticket = *effects.back().ticket();
  // The reader brings the editor forward: the notice made for the browser stays acceptable.
  EXPECT_TRUE(session->acceptsPresentation(ticket, front(editor)));
  EXPECT_FALSE(session->acceptsPresentation(ticket, {ActiveApplication::unknown(), activity.revision + 1}));
}

TEST_F(SessionTest, BackAtAHandoffsSourceAClickMayStillActivateIt) {
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  session->isMenuBarInteraction = [] { return true; };
  switchTo(front(browser));
  session->isMenuBarInteraction = [] { return false; };
  // The user comes back to the editor before clicking: the hand-off is kept, and with it the capture's
  // leave to bring the editor forward again.
  switchTo(front(editor));
  ASSERT_TRUE(session->handoffTarget());
  reader->enqueue(selected(editor, "Ein Text"), Gate());
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session->capture().current());
  EXPECT_TRUE(session->capture().current()->allowsSourceActivation);
  ASSERT_FALSE(reader->reads.empty());
  EXPECT_TRUE(reader->reads.back().allowsActivation);
}

}  // namespace
}  // namespace glossweave
