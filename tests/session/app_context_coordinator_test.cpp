// The context coordinator on its own: contexts per source and connection, presentation tickets and
// their staleness, editor focus, dismissals, re-opening, terminations and connection changes.

#include "session/app_context_coordinator.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/manual_executor.h"
#include "base/sequence_checker.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

// Runs an AppContextCoordinator on a manual executor with a scripted repository and checks the
// effects it returns: show with a ticket, hide, or none. A test usually hands in a selection
// through receive(), which creates or reuses the context of its source, and then holds the
// returned ticket against activity snapshots naming the application in front. Contexts, the held
// notice and the suspensions live in the coordinator and build up during a test, so the order of
// the calls is part of each case. Two connection identifiers stand in for a change of connection.
const ConnectionID kFirst{"connection-1"};
const ConnectionID kSecond{"connection-2"};

// The launch time is derived from the pid, 5001 seconds for pid 1, so two calls with the same pid
// give equal identities.
SourceApplicationID app(std::int32_t pid) {
  return SourceApplicationID{pid, WallTime(std::chrono::seconds(5000 + pid))};
}
ApplicationActivitySnapshot at(const SourceApplicationID& source, std::uint64_t revision) {
  return {ActiveApplication::source(source), revision};
}

class CoordinatorTest : public ::testing::Test {
 protected:
  // The current connection is fixed to the first one, so tests name the second explicitly. Each
  // call of the factory builds a new store, but all stores share the fixture's one repository.
  CoordinatorTest()
      : coordinator(
            executor, [] { return kFirst; },
            [this](const ConnectionID&) {
              return std::make_shared<TranslationStore>(
                  executor, repository, [] { return testing::scriptedSelection(); },
                  [](const TranslationSelection&) { return true; }, [](const TranslationSelection&) {},
                  [](const TranslationSelection&, const ProviderFailure&) {});
            }) {}

  // The closing 1 in the call is the observed selection's number, which reopenObservedSelection
  // must later be given again. A failed expectation does not end the test, so an empty ticket is
  // returned then instead of reading one that is not there.
  PopupPresentationTicket receive(const SourceApplicationID& source, const std::string& text,
                                  const ConnectionID& connection = kFirst, std::uint64_t revision = 1) {
    const PopupEffect effect = coordinator.receiveSelection(
        SelectionInvocation{text, source, revision, std::nullopt, SelectionTextKind::readOnly}, connection,
        1);
    EXPECT_TRUE(effect.isShow());
    return effect.isShow() ? *effect.ticket() : PopupPresentationTicket{};
  }

  // Members are built in the order of declaration and destroyed in reverse. The executor and the
  // repository come before the coordinator because it takes the one in its constructor and its
  // store factory uses both.
  ManualExecutor executor;
  std::shared_ptr<testing::ScriptedRepository> repository = std::make_shared<testing::ScriptedRepository>();
  AppContextCoordinator coordinator;
  const SourceApplicationID editor = app(1);
  const SourceApplicationID browser = app(2);
};

TEST_F(CoordinatorTest, ContextsFollowSourceAndConnection) {
  const auto first = receive(editor, "Erster Text");
  const auto second = receive(editor, "Zweiter Text");
  EXPECT_EQ(first.content, second.content);  // the same context receives the second text
  EXPECT_EQ(coordinator.contexts().size(), 1u);
  // Contexts are keyed by source alone, so a selection over another connection replaces the
  // editor's context instead of adding a second one beside it.
  const auto other = receive(editor, "Dritter Text", kSecond);
  EXPECT_NE(other.content, first.content);
  EXPECT_EQ(coordinator.contexts().at(editor)->connectionID(), kSecond);
}

TEST_F(CoordinatorTest, RejectedTextShowsANoticeAndChangesNoContext) {
  // Text of nothing but white space counts as an empty source. The user still gets something to
  // see, a notice shown as an invocation, but no context is created.
  const PopupEffect effect = coordinator.receiveSelection(
      SelectionInvocation{"  \n ", editor, 3, std::nullopt, SelectionTextKind::unknown}, kFirst,
      std::nullopt);
  ASSERT_TRUE(effect.isShow());
  EXPECT_EQ(effect.ticket()->mode, PopupDisplayMode::invocation);
  EXPECT_TRUE(coordinator.contexts().empty());
  ASSERT_TRUE(coordinator.selectionNotice());
  EXPECT_EQ(coordinator.selectionNotice()->content.issue(),
            SelectionIssue::invalidSource(TranslationError(TranslationError::Code::emptySource)));
}

TEST_F(CoordinatorTest, TicketsAndBundlesGoStaleWithEveryPresentation) {
  const auto ticket = receive(editor, "Ein Text");
  const Uuid id = ticket.content.id();
  EXPECT_TRUE(coordinator.acceptsAction(id, ticket.revision));
  EXPECT_TRUE(coordinator.accepts(ticket, at(editor, 1)));
  // This application in front keeps an invocation, not a restoration.
  EXPECT_TRUE(coordinator.accepts(ticket, {ActiveApplication::glossweave(), 1}));
  PopupPresentationTicket restored = ticket;
  restored.mode = PopupDisplayMode::restoration;
  EXPECT_FALSE(coordinator.accepts(restored, {ActiveApplication::glossweave(), 1}));
  // The revision still matches here, so it is the other source in front that refuses the ticket.
  EXPECT_FALSE(coordinator.accepts(ticket, at(browser, 1)));

  // The notice is a presentation of its own and moves the revision on. The conversation's old
  // ticket is now refused for the very activity that accepted it above, and its identifier is
  // refused even together with the new revision, because the notice is what is shown.
  const PopupEffect notice = coordinator.showSelectionIssue(SelectionIssue::Kind::noSelection, at(editor, 1));
  EXPECT_FALSE(coordinator.acceptsAction(id, notice.ticket()->revision));
  EXPECT_FALSE(coordinator.accepts(ticket, at(editor, 1)));
  // An issue notice stays while this application is in front, also when it came to the front after
  // the notice was made (a source that closed on the copy key leaves the front to one of its windows);
  // another application coming to the front ends it. Ending a reading notice leaves it.
  EXPECT_TRUE(coordinator.accepts(*notice.ticket(), {ActiveApplication::glossweave(), 1}));
  EXPECT_TRUE(coordinator.accepts(*notice.ticket(), {ActiveApplication::glossweave(), 2}));
  EXPECT_FALSE(coordinator.accepts(*notice.ticket(), at(browser, 2)));
  // Even the notice's own source ends it once the activity revision has moved from 1 to 2; only
  // this application in front is let through at a later revision.
  EXPECT_FALSE(coordinator.accepts(*notice.ticket(), at(editor, 2)));
  EXPECT_TRUE(coordinator.endSelectionRead().isNone());
  EXPECT_TRUE(coordinator.selectionNotice());
  // Only the identifier of the held notice dismisses it. A dismissal meant for another one changes
  // nothing, so the next call still finds the notice to hide.
  EXPECT_TRUE(coordinator.dismissNotice(Uuid::random()).isNone());
  EXPECT_TRUE(coordinator.dismissNotice(notice.ticket()->content.id()).isHide());

  // That the source closed stays whatever comes to the front.
  const PopupEffect closed = coordinator.showSelectionIssue(SelectionIssue::sourceClosed(), at(editor, 1));
  EXPECT_TRUE(coordinator.accepts(*closed.ticket(), at(browser, 2)));
  EXPECT_TRUE(coordinator.accepts(*closed.ticket(), {ActiveApplication::unknown(), 3}));
  EXPECT_TRUE(coordinator.dismissNotice(closed.ticket()->content.id()).isHide());

  // A reading notice is stricter than an issue notice: this application in front refuses it even
  // at the revision it was made for.
  const PopupEffect reading = coordinator.showSelectionRead(at(editor, 1));
  EXPECT_FALSE(coordinator.accepts(*reading.ticket(), {ActiveApplication::glossweave(), 1}));
  EXPECT_FALSE(coordinator.accepts(*reading.ticket(), {ActiveApplication::glossweave(), 2}));
  EXPECT_TRUE(coordinator.endSelectionRead().isHide());
}

TEST_F(CoordinatorTest, AnUnscopedConversationIsAcceptedWheneverTheRevisionsMatch) {
  // Nothing has been received yet, so reopening with this application in front makes a
  // conversation that belongs to no source.
  const PopupEffect effect = coordinator.reopen({ActiveApplication::glossweave(), 4});
  ASSERT_TRUE(effect.isShow());
  ASSERT_TRUE(coordinator.unscopedContext());
  EXPECT_FALSE(coordinator.unscopedContext()->allowsAutomaticRestore());
  // Both snapshots keep revision 4, at which the conversation was opened, and change only the
  // application.
  EXPECT_TRUE(coordinator.accepts(*effect.ticket(), {ActiveApplication::unknown(), 4}));
  EXPECT_TRUE(coordinator.accepts(*effect.ticket(), at(browser, 4)));
  EXPECT_FALSE(coordinator.hasAutomaticRestorationIntent());  // the unscoped context does not count
  EXPECT_FALSE(coordinator.dismissedConversation(std::nullopt, kFirst));
}

TEST_F(CoordinatorTest, FocusIsRequestedOncePerInvocationPresentation) {
  const auto ticket = receive(editor, "Ein Text");
  auto context = coordinator.activeContext();
  coordinator.focusInvocation(ticket);
  coordinator.focusInvocation(ticket);
  EXPECT_EQ(context->focusRequest(), 1u);
  // Reopening presents the same context under a new ticket, which earns one more focus request.
  // Repeating the first ticket above did not.
  const auto again = *coordinator.reopen(at(editor, 1)).ticket();
  coordinator.focusInvocation(again);
  EXPECT_EQ(context->focusRequest(), 2u);
  context->requestEditorFocus();  // 3
  // Only the newest request can be consumed. An answer to request 2 arriving after request 3 was
  // made must leave 3 pending, or the editor would miss that focus.
  EXPECT_FALSE(coordinator.consumeEditorFocus(context->id(), 2));
  EXPECT_EQ(context->pendingEditorFocus(), 3u);
  EXPECT_TRUE(coordinator.consumeEditorFocus(context->id(), 3));
  EXPECT_FALSE(context->pendingEditorFocus());
}

TEST_F(CoordinatorTest, PreparingHoldsAPendingTranslationAndSuspends) {
  receive(editor, "Ein Text");
  auto context = coordinator.activeContext();
  EXPECT_TRUE(coordinator.prepareForSelection(browser).isHide());  // no context: only hides
  EXPECT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::pending);
  // For the context's own source, a pending translation is held back while the new selection is
  // being read, and the context may neither be restored by itself nor keep its selected input
  // meanwhile.
  EXPECT_TRUE(coordinator.prepareForSelection(editor).isHide());
  EXPECT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::verifyingSelection);
  EXPECT_FALSE(context->allowsAutomaticRestore());
  EXPECT_FALSE(context->canRetainSelectedInput());
  // Preparing holds back only a translation that is pending; with no intent set, it does not
  // create one.
  context->setInitialTranslationIntent(InitialTranslationIntent::none);
  coordinator.prepareForSelection(editor);
  EXPECT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::none);
}

TEST_F(CoordinatorTest, DismissalsOfAConversationThatIsNotShown) {
  const auto ticket = receive(editor, "Ein Text");
  const Uuid id = ticket.content.id();
  EXPECT_TRUE(coordinator.dismissFromStatusItem(Uuid::random()).isNone());
  coordinator.suspend();
  EXPECT_TRUE(coordinator.dismissFromStatusItem(id).isNone());
  // A click outside while the hidden conversation would be restored still puts it away.
  EXPECT_TRUE(coordinator.dismissOutside(1.0).isHide());
  EXPECT_EQ(coordinator.lastDismissedContext()->id(), id);
  // Without a source, the lookup goes by connection: the first finds the conversation just put
  // away, the second finds nothing.
  EXPECT_EQ(coordinator.dismissedConversation(std::nullopt, kFirst)->id(), id);
  EXPECT_FALSE(coordinator.dismissedConversation(std::nullopt, kSecond));
  // Escape on a context that is not the active one yields none.
  receive(browser, "Noch ein Text");
  EXPECT_TRUE(coordinator.dismiss(id).isNone());
  // Once the browser's selection has arrived, the editor's dismissed conversation is no longer
  // offered, not even for its own source and connection.
  EXPECT_FALSE(coordinator.dismissedConversation(editor, kFirst));
}

TEST_F(CoordinatorTest, APressOutsideWhileANoticeIsHeldPutsNothingAway) {
  receive(editor, "Ein Text");
  coordinator.showSelectionIssue(SelectionIssue::Kind::unsupported, at(editor, 1));
  // The press goes to the notice on top. It removes the notice and suspends restoration as a
  // user's dismissal, but the conversation beneath is not recorded as dismissed.
  EXPECT_TRUE(coordinator.dismissOutside(1.0).isHide());
  EXPECT_FALSE(coordinator.lastDismissedContext());
  EXPECT_FALSE(coordinator.selectionNotice());
  EXPECT_TRUE(coordinator.restorationSuspensions().contains(PopupSuspensionReason::userDismissal));
}

TEST_F(CoordinatorTest, AnyRestorationSuspensionHidesInsteadOfRestoring) {
  const Uuid editorID = receive(editor, "Erster Text aus dem Editor").content.id();
  const Uuid browserID = receive(browser, "Zweiter Text aus dem Browser", kFirst, 2).content.id();
  // Revision and time rise with each switch, so every snapshot is a new one: the first pass uses
  // revisions 3 and 4 at times 11 and 12, the second 5 and 6 at 13 and 14.
  std::uint64_t revision = 2;
  double time = 10.0;
  for (PopupSuspensionReason reason :
       {PopupSuspensionReason::authorization, PopupSuspensionReason::selectionCapture,
        PopupSuspensionReason::userDismissal}) {
    SCOPED_TRACE(static_cast<int>(reason));
    // The editor has a context that could be restored, so the hide below comes from the
    // suspension. Each reason is lifted before the next is set, which tests every one alone.
    coordinator.setRestorationSuspended(true, reason);
    EXPECT_TRUE(coordinator.applicationChanged(at(editor, ++revision), time += 1).isHide());
    // Lifted, the next switch restores again.
    coordinator.setRestorationSuspended(false, reason);
    const PopupEffect restored = coordinator.applicationChanged(at(browser, ++revision), time += 1);
    ASSERT_TRUE(restored.isShow());
    EXPECT_EQ(restored.ticket()->content.id(), browserID);
    EXPECT_EQ(restored.ticket()->mode, PopupDisplayMode::restoration);
  }
  EXPECT_NE(editorID, browserID);
}

TEST_F(CoordinatorTest, ReopeningAnUnchangedSelectionNeedsEverythingToMatch) {
  receive(editor, "Ein Text");
  coordinator.suspend();
  // receive() recorded selection number 1 over the first connection. Each of these four calls
  // breaks one condition: no number, another connection, number 2, and a source without a context.
  // The activity stays the same throughout, so it cannot be the cause.
  EXPECT_FALSE(coordinator.reopenObservedSelection(editor, kFirst, std::nullopt, at(editor, 2)));
  EXPECT_FALSE(coordinator.reopenObservedSelection(editor, kSecond, 1, at(editor, 2)));
  EXPECT_FALSE(coordinator.reopenObservedSelection(editor, kFirst, 2, at(editor, 2)));
  EXPECT_FALSE(coordinator.reopenObservedSelection(browser, kFirst, 1, at(editor, 2)));
  auto effect = coordinator.reopenObservedSelection(editor, kFirst, 1, at(editor, 2));
  ASSERT_TRUE(effect);
  // The user asked for this popup again, so it is shown as an invocation and not as a restoration.
  EXPECT_EQ(effect->ticket()->mode, PopupDisplayMode::invocation);
}

TEST_F(CoordinatorTest, QuittingSources) {
  receive(editor, "Ein Text");
  coordinator.suspend();
  EXPECT_TRUE(coordinator.sourceTerminated(editor).isNone());  // active but hidden
  // None only means that there was nothing on screen to hide; the context of the quitting source
  // is dropped all the same.
  EXPECT_FALSE(coordinator.activeContext());
  // A held notice of a quitting source hides even without a context.
  coordinator.showSelectionIssue(SelectionIssue::Kind::unavailable, at(browser, 3));
  EXPECT_TRUE(coordinator.sourceTerminated(browser).isHide());
  EXPECT_FALSE(coordinator.selectionNotice());
}

TEST_F(CoordinatorTest, ConnectionChanges) {
  receive(editor, "Ein Text auf der ersten Verbindung");
  // This selection arrives last, so the browser's context is the active one, on which the clears
  // below depend.
  receive(browser, "Ein Text auf der zweiten", kSecond);
  // A connection that owns neither the active context nor anything shown: none, but its contexts go.
  EXPECT_TRUE(coordinator.clearForConnectionChange(kFirst, true).isNone());
  EXPECT_FALSE(coordinator.contexts().contains(editor));
  // The active, shown, untranslated context is carried over into a fresh one when asked.
  auto before = coordinator.activeContext();
  // A setting changed after the selection arrived shows that the carried context takes over the
  // conversation's present state, not just the received text.
  before->conversation().original().setTargetLanguage("Français");
  EXPECT_TRUE(coordinator.clearForConnectionChange(kSecond, true).isHide());
  auto carried = coordinator.activeContext();
  ASSERT_TRUE(carried);
  EXPECT_NE(carried->id(), before->id());
  EXPECT_EQ(carried->sourceApplication(), browser);
  EXPECT_EQ(carried->conversation().original().sourceText(), "Ein Text auf der zweiten");
  EXPECT_EQ(carried->conversation().original().targetLanguage(), "Français");
  EXPECT_EQ(carried->conversation().selectionKind(), SelectionTextKind::readOnly);
  EXPECT_EQ(carried->initialTranslationIntent(), InitialTranslationIntent::pending);
  // The old context is emptied, so code that still holds a pointer to it, as this test does, no
  // longer finds the text there.
  EXPECT_TRUE(before->conversation().original().sourceText().empty());
  // Without preservation nothing is carried.
  EXPECT_TRUE(coordinator.clearForConnectionChange(kSecond, false).isNone());
  EXPECT_FALSE(coordinator.activeContext());
  EXPECT_TRUE(coordinator.contexts().empty());
}

#ifndef NDEBUG
// Compiled only where NDEBUG is not defined, the builds in which this test expects the sequence
// check to report.
TEST_F(CoordinatorTest, UseFromAnotherThreadIsCaughtAtOnce) {
  std::vector<std::string> misuses;
  // While in scope, the recorder receives the sequence failures and notes the function each was
  // found in. One entry at the end shows that the call on the test's own thread reported nothing.
  ScopedSequenceFailureHandler recorder(
      [&](const std::source_location& where) { misuses.emplace_back(where.function_name()); });
  (void)coordinator.suspend();  // on the coordinator's executor: fine
  std::thread other([&] { (void)coordinator.suspend(); });
  // The join must come before the vector is read, because the handler fills it from the other
  // thread.
  other.join();
  ASSERT_EQ(misuses.size(), 1u);
  EXPECT_NE(misuses[0].find("suspend"), std::string::npos) << misuses[0];
}
#endif

}  // namespace
}  // namespace glossweave
