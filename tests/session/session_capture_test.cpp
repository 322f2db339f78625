// The road from a selection and a click on the status item to a streamed conversation, and the ways a
// click or a capture ends otherwise.

#include "session/session_fixture.h"

namespace glossweave {
namespace {

using namespace testing;

// Walks one selection through each stage in turn: ready report, click, delayed reading notice,
// result, waiting translation, sign-in, streamed answer, reopening. Two gates hold the read and
// the stream half-way, so that the states in between can be checked before the test lets the work
// go on.
TEST_F(SessionTest, TheRoadOfOneTranslation) {
  const SelectionTarget target = SelectionTarget::make(editor);
  session->selectionAvailabilityChanged(SelectionAvailability::ready, target);
  EXPECT_EQ(availabilityReports(), std::vector{SelectionAvailability::ready});
  // The one ready report made this revision 1. The context must later carry the same number as its
  // captured revision, because a click compares the two to decide whether to read again.
  EXPECT_EQ(session->selectionRevision(editor), 1u);
  events.clear();

  // The read stays pending until this gate opens. The reader gets a copy of the gate, and opening
  // the local one releases it. Without it the read would finish at once and the reading notice
  // could not be seen.
  Gate read;
  reader->enqueue(selected(editor, "Bonjour tout le monde, comment allez-vous ?"), read);
  session->statusIconClicked(anchor);
  // The popup is put away for the capture; the reading notice waits.
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 2u);  // the end of a reading notice (none), then the preparation (hide)
  EXPECT_TRUE(effects[0].isNone());
  EXPECT_TRUE(effects[1].isHide());
  EXPECT_EQ(session->phase(), SessionPhase::reading(false));
  // The phase is reading(false) while the notice is still hidden, yet the capture already counts
  // as work to preserve and already suspends restoration of the popup.
  EXPECT_TRUE(session->isReadingSelection());
  EXPECT_TRUE(session->hasWorkToPreserve());
  EXPECT_TRUE(session->contexts().restorationSuspensions().contains(PopupSuspensionReason::selectionCapture));

  executor.runUntilIdle();
  ASSERT_EQ(reader->reads.size(), 1u);
  EXPECT_EQ(reader->reads[0].target, target);
  EXPECT_FALSE(reader->reads[0].allowsActivation);  // the source is frontmost and has no window reference

  // 179 ms bring nothing and 1 ms more brings the notice, so it appears exactly 180 ms after the
  // click. The runUntilIdle above does not use up any of that delay.
  executor.advance(179ms);
  EXPECT_TRUE(takeEffects().empty());
  executor.advance(1ms);
  ASSERT_EQ(events.size(), 1u);
  // The anchor is read from events first, because takeEffects clears the whole recorder.
  EXPECT_EQ(events[0].anchor, anchor);
  effects = takeEffects();
  ASSERT_TRUE(isShow(effects[0], PopupDisplayMode::selectionRead));
  EXPECT_EQ(session->phase(), SessionPhase::reading(true));

  read.open();
  executor.runUntilIdle();
  // Exactly one effect follows the result: the conversation takes the place of the reading notice
  // without a hide between them, at the anchor of the original click.
  ASSERT_EQ(anchors(), std::vector<std::optional<PopupAnchor>>{anchor});
  effects = takeEffects();
  ASSERT_TRUE(isShow(effects[0], PopupDisplayMode::invocation));
  ASSERT_EQ(session->phase().kind(), SessionPhase::Kind::conversation);
  const Uuid id = *session->phase().conversationID();
  EXPECT_EQ(effects[0].ticket()->content, PopupContent::conversation(id));
  EXPECT_FALSE(session->isReadingSelection());
  EXPECT_TRUE(session->contexts().restorationSuspensions().empty());
  // The fixture's effect handler reports an accepted ticket as visible at once; that report is
  // what makes it the displayed ticket.
  EXPECT_EQ(session->displayedTicket(), effects[0].ticket());

  // ChatGPT is not connected yet: the first translation waits.
  auto context = session->contexts().context(id);
  // The test holds on to this context across the sign-in, so it can still look at the old
  // conversation after another context has replaced it.
  ASSERT_TRUE(context);
  EXPECT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::pending);
  EXPECT_EQ(context->capturedSelectionRevision(), 1u);
  EXPECT_EQ(chatRepository->translationCalls(), 0);

  // Signing in establishes the connection: its conversations are cleared, the untranslated input is
  // carried into a fresh context of the same source (the shown one is hidden), and the pending
  // translation starts as soon as the connection reports ready, streaming into that context.
  Gate stream;
  // The script must be queued before connecting, since the pending translation starts during
  // connectChatGPT. The gate stops the stream between the two pieces, which leaves "Hello " as the
  // partial text.
  chatRepository->enqueueTranslation(
      ScriptedTranslation().text("Hello ").pause(stream).text("everyone").succeed());
  // Drops what was recorded earlier, so that the front effect below is the first one the sign-in
  // caused.
  takeEffects();
  connectChatGPT();
  effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(effects.front().isHide());
  auto carried = session->contexts().activeContext();
  ASSERT_TRUE(carried);
  EXPECT_NE(carried->id(), id);
  EXPECT_EQ(carried->sourceApplication(), editor);
  EXPECT_TRUE(context->conversation().original().sourceText().empty());
  // One call in all: the intent moved to the carried context and was used up there, and the
  // cleared context did not start a request of its own.
  EXPECT_EQ(chatRepository->translationCalls(), 1);
  EXPECT_EQ(carried->initialTranslationIntent(), InitialTranslationIntent::none);
  EXPECT_TRUE(carried->conversation().isWorking());
  EXPECT_EQ(carried->conversation().original().translatedText(), "Hello ");
  EXPECT_TRUE(session->hasWorkToPreserve());
  stream.open();
  executor.runUntilIdle();
  EXPECT_EQ(carried->conversation().original().translatedText(), "Hello everyone");
  EXPECT_TRUE(carried->conversation().original().hasCompletedTranslation());
  EXPECT_EQ(chatRepository->translationRequests().at(0).source,
            "Bonjour tout le monde, comment allez-vous ?");
  // The stream ran to its end while the popup was closed, and finishing it did not open the popup
  // again.
  EXPECT_EQ(session->phase(), SessionPhase::closed());

  // The menu's reopen entry shows it.
  session->reopenFromMenu(anchor);
  effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(isShow(effects.back(), PopupDisplayMode::invocation, carried->id()));
  EXPECT_FALSE(carried->conversation().isWorking());
}

// With no delay the click itself emits the notice as a third effect, after the none and the hide
// of the preparation. The executor is not run here, so nothing but the click can have produced it.
TEST_F(SessionTest, AZeroDelayShowsTheReadingNoticeDuringTheClick) {
  // Replaces the fixture's session, so only the callback set below is connected. That callback
  // just records and does not report visibility, unlike the fixture's own.
  session = std::make_unique<AppSessionStore>(
      executor, *coordinator, reader, [this] { return activity; }, Duration{});
  session->onPopupEffect = [this](const PopupEffect& effect, const std::optional<PopupAnchor>& where) {
    events.push_back({Event::Kind::effect, effect, where, {}, {}, {}});
  };
  // Nobody keeps this gate to open it, so the read stays pending until the fixture tears the
  // session down.
  reader->enqueue(selected(editor, "Hallo Welt"), Gate());
  session->statusIconClicked(anchor);
  const auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 3u);
  EXPECT_TRUE(isShow(effects[2], PopupDisplayMode::selectionRead));
  EXPECT_EQ(session->phase(), SessionPhase::reading(true));
}

// The revision decides whether a click reads. At revision 1, already captured, the third click
// shows the old conversation without reading. A new report makes it 2, so the next click reads,
// and only then does the equal text decide that the context is kept.
TEST_F(SessionTest, TheSameRevisionIsPresentedAgainWithoutACapture) {
  connectChatGPT();
  // A default script answers every request, so an unwanted second translation would succeed
  // quietly. The checks on translationCalls are what would reveal it.
  chatRepository->setDefaultTranslation(ScriptedTranslation().text("Good morning").succeed());
  const Uuid id = captureFrom(editor, "Guten Morgen, wie geht es dir heute?");
  executor.runUntilIdle();
  ASSERT_EQ(reader->reads.size(), 1u);
  takeEffects();

  // A second click puts the conversation away; a third, with the same ready revision, shows it again.
  session->statusIconClicked(anchor);
  auto effects = takeEffects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_TRUE(effects[1].isHide());
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  // Putting the popup away by a click suspends restoration as a user dismissal. Showing the
  // conversation again, below, lifts it.
  EXPECT_TRUE(session->contexts().restorationSuspensions().contains(PopupSuspensionReason::userDismissal));

  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  effects = takeEffects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_TRUE(effects[0].isNone());
  EXPECT_TRUE(isShow(effects[1], PopupDisplayMode::invocation, id));
  EXPECT_EQ(reader->reads.size(), 1u);
  EXPECT_EQ(chatRepository->translationCalls(), 1);
  EXPECT_TRUE(session->contexts().restorationSuspensions().empty());

  // A new report raises the revision: the next click reads again, and the same text keeps the context.
  session->statusIconClicked(anchor);  // put away
  // The target is the same as before; the report alone is enough to raise the revision from 1 to
  // 2.
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(selected(editor, "Guten Morgen, wie geht es dir heute?", SelectionTextKind::editable));
  takeEffects();
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  EXPECT_EQ(reader->reads.size(), 2u);
  effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(isShow(effects.back(), PopupDisplayMode::invocation, id));
  auto context = session->contexts().context(id);
  EXPECT_EQ(context->capturedSelectionRevision(), 2u);
  // The kept context still takes over what the new read says about the selection: its revision is
  // now 2, and its kind changes from the read-only default to editable.
  EXPECT_EQ(context->conversation().selectionKind(), SelectionTextKind::editable);
  EXPECT_EQ(chatRepository->translationCalls(), 1);  // the finished translation is kept
}

TEST_F(SessionTest, ASupersededCaptureChangesNothing) {
  Gate first;
  // Scripts are handed out in the order they were queued, so the first click gets this gated text
  // and the second click the one queued later.
  reader->enqueue(selected(editor, "premier texte"), first);
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  // 200 ms is past the 180 ms delay, so the second click lands on a visible notice.
  executor.advance(200ms);  // the reading notice is shown
  takeEffects();
  // A click on the reading notice starts a new capture; the first one's result is dropped.
  reader->enqueue(selected(editor, "second texte à traduire"));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  // Opened only after the second capture has delivered. The older result would therefore arrive
  // last and replace the newer text if it were not dropped.
  first.open();
  executor.runUntilIdle();
  ASSERT_EQ(reader->reads.size(), 2u);
  ASSERT_EQ(session->contexts().contexts().size(), 1u);
  auto context = session->contexts().contexts().at(editor);
  EXPECT_EQ(context->conversation().original().sourceText(), "second texte à traduire");
}

TEST_F(SessionTest, AConnectionThatChangedItsIdentityDuringTheCaptureShowsNothing) {
  connectChatGPT();
  Gate read;
  reader->enqueue(selected(editor, "Un texte à traduire"), read);
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  // Signing out moves the epoch on; the change cancels the affected capture.
  coordinator->disconnect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  // The read is released only after the sign-out has been handled, which shows that a late result
  // cannot bring the capture back.
  read.open();
  executor.runUntilIdle();
  EXPECT_FALSE(session->isReadingSelection());
  EXPECT_TRUE(session->contexts().contexts().empty());
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  // A cancelled capture must lift its own suspension too, or the popup could not be restored
  // afterwards.
  EXPECT_TRUE(session->contexts().restorationSuspensions().empty());
}

struct IssueCase {
  // Becomes the suffix of the test's name, so GoogleTest needs it to be unique and free of spaces
  // and punctuation.
  const char* name;
  std::optional<SelectionIssue> issue;  // none: the reader gives no outcome
};

// SessionTest already brings the GoogleTest base class, so only the parameter interface is added.
// The leading colons matter: inside this namespace plain testing means glossweave::testing.
class CaptureIssueTest : public SessionTest, public ::testing::WithParamInterface<IssueCase> {};

TEST_P(CaptureIssueTest, EveryIssueShowsItsNoticeAndIdlesTheReadiness) {
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  const auto& param = GetParam();
  if (param.issue) {
    reader->enqueue(issue(editor, *param.issue));
  } else {
    reader->enqueue(std::nullopt);
  }
  events.clear();
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  // An absent outcome must look to the user like the unavailable issue; any other case is shown as
  // it was given.
  const SelectionIssue shown = param.issue.value_or(SelectionIssue::Kind::unavailable);
  EXPECT_EQ(session->phase(), SessionPhase::notice(shown));
  auto effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(isShow(effects.back(), PopupDisplayMode::invocation));
  ASSERT_TRUE(session->contexts().selectionNotice());
  EXPECT_EQ(session->contexts().selectionNotice()->content.issue(), shown);
  // Only an issue the reader really delivered says something about the selection, so only then
  // must the readiness fall to idle and the target be forgotten. For NoOutcome the test leaves
  // both open.
  if (param.issue) {
    EXPECT_EQ(session->selectionAvailability(), SelectionAvailability::idle);
    EXPECT_FALSE(session->observedTarget());
  }
  // A click on the shown notice dismisses it.
  session->statusIconClicked(anchor);
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  EXPECT_TRUE(takeEffects().back().isHide());
}

INSTANTIATE_TEST_SUITE_P(Issues, CaptureIssueTest,
                         ::testing::Values(IssueCase{"NoOutcome", std::nullopt},
                                           IssueCase{"NoSelection", SelectionIssue::Kind::noSelection},
                                           IssueCase{"Permission", SelectionIssue::Kind::permissionRequired},
                                           IssueCase{"Protected", SelectionIssue::Kind::protectedContent},
                                           IssueCase{"Clipboard", SelectionIssue::Kind::clipboardUnavailable},
                                           IssueCase{"Invalid",
                                                     SelectionIssue::invalidSource(TranslationError(
                                                         TranslationError::Code::sourceTooLong))}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader reports an ordinary selection here; it is the session that finds the text to be only
// white space and turns it into an emptySource issue before any context is made.
TEST_F(SessionTest, BlankTextBecomesAnInvalidSourceNoticeWithoutAContext) {
  reader->enqueue(selected(editor, " \n\t "));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::invalidSource(
                                  TranslationError(TranslationError::Code::emptySource))));
  EXPECT_TRUE(session->contexts().contexts().empty());
}

TEST_F(SessionTest, AClickWithoutATargetShowsTheConversationPutAwayOrElseUnavailable) {
  connectChatGPT();
  chatRepository->setDefaultTranslation(ScriptedTranslation().text("Hello").succeed());
  const Uuid id = captureFrom(editor, "Hola, ¿cómo estás hoy?");
  session->statusIconClicked(anchor);  // put away with its input
  // An unknown application has no source ID, so the next click has nothing to read from.
  switchTo({ActiveApplication::unknown(), activity.revision + 1});
  takeEffects();
  session->statusIconClicked(anchor);
  auto effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(isShow(effects.back(), PopupDisplayMode::invocation, id));
  // The single read is the one made by captureFrom; the click without a target did not ask the
  // reader.
  EXPECT_TRUE(reader->reads.size() == 1u);

  // Once shown again, nothing is put away any more: the next click without a target says unavailable.
  session->dismissPopup(*session->displayedTicket());
  takeEffects();
  session->statusIconClicked(anchor);
  effects = takeEffects();
  ASSERT_EQ(effects.size(), 3u);
  EXPECT_TRUE(effects[1].isHide());
  EXPECT_TRUE(isShow(effects[2], PopupDisplayMode::invocation));
  EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::Kind::unavailable));
}

// The fixture answers for a source in terminated by calling sourceTerminated from inside the
// session's own callback. The session must cope with losing the source in the middle of starting a
// capture, and end with a notice instead of a read.
TEST_F(SessionTest, ASourceThatQuitBeforeTheCaptureStartsGivesUnavailable) {
  terminated.insert(editor);
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  EXPECT_TRUE(reader->reads.empty());
  EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::Kind::unavailable));
  EXPECT_FALSE(session->isReadingSelection());
  EXPECT_FALSE(session->handoffTarget());
}

}  // namespace
}  // namespace glossweave

namespace glossweave {
namespace {

using namespace testing;

// The counterpart of a sign-out during a capture: there an established identity was lost and the
// result dropped, here none existed when the click came, so gaining one does no harm.
TEST_F(SessionTest, ACaptureMadeBeforeTheConnectionHadAnIdentityDeliversAfterwards) {
  chatRepository->setDefaultTranslation(ScriptedTranslation().text("Good night").succeed());
  Gate read;
  reader->enqueue(selected(editor, "Gute Nacht und schlaf gut"), read);
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  connectChatGPT();  // the change leaves the capture alone: it carries no identity epoch
  ASSERT_TRUE(session->isReadingSelection());
  read.open();
  executor.runUntilIdle();
  ASSERT_EQ(session->phase().kind(), SessionPhase::Kind::conversation);
  auto context = session->contexts().context(*session->phase().conversationID());
  // The connection is ready by the time the text arrives, so the first translation runs at once
  // instead of waiting.
  EXPECT_EQ(context->conversation().original().translatedText(), "Good night");
}

TEST_F(SessionTest, NothingSelectedShowsTheConversationPutAwayForThatSource) {
  const Uuid id = captureFrom(editor, "Ein Text, der bleibt");
  session->statusIconClicked(anchor);  // put away with its input
  // Raises the revision, so the click below really reads. With the old revision it would show the
  // conversation again without asking the reader.
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(issue(editor, SelectionIssue::Kind::noSelection));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  EXPECT_EQ(session->phase(), SessionPhase::conversation(id));
  bool refreshed = false;
  // The recorder is searched directly because takeEffects would throw the refresh events away.
  for (const auto& event : events) refreshed |= event.kind == Event::Kind::refresh;
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(session->selectionAvailability(), SelectionAvailability::idle);
}

TEST_F(SessionTest, TheMenuReopensTheConversationOfTheApplicationFrontmostWhenItOpened) {
  const Uuid id = captureFrom(editor, "Ein Text im Editor");
  session->statusIconClicked(anchor);  // put away
  session->statusMenuOpening(activity);
  // Set directly and not through switchTo, so the session is not told of the change. The program
  // itself is now frontmost, and only the snapshot taken as the menu opened still names the
  // editor.
  activity = {ActiveApplication::glossweave(), activity.revision};
  takeEffects();
  session->reopenFromMenu(anchor);
  auto effects = takeEffects();
  ASSERT_FALSE(effects.empty());
  EXPECT_TRUE(isShow(effects.back(), PopupDisplayMode::invocation, id));
  // The ticket carries the revision of the menu's snapshot, which ties it to the activity the user
  // saw when opening the menu.
  EXPECT_EQ(effects.back().ticket()->activityRevision, session->menuActivity()->revision);
}

}  // namespace
}  // namespace glossweave
