// The popup's actions on a conversation and a notice, and the start of pending translations.

#include "session/session_fixture.h"

namespace glossweave {
namespace {

using namespace testing;

// Gives each test a conversation that has already used one translation call, so call counts in the
// tests start from 1.
class ActionsTest : public SessionTest {
 protected:
  // A finished conversation of the editor on ChatGPT, on screen.
  Uuid finishedConversation(SelectionTextKind kind = SelectionTextKind::readOnly) {
    connectChatGPT();
    // The answer is queued before the click, because runUntilIdle() carries the work through both
    // the reading and the translation.
    chatRepository->enqueueTranslation(ScriptedTranslation().text("Good morning").succeed());
    session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
    reader->enqueue(selected(editor, "Guten Morgen allerseits", kind));
    session->statusIconClicked(anchor);
    executor.runUntilIdle();
    const Uuid id = *session->phase().conversationID();
    EXPECT_TRUE(session->contexts().context(id)->conversation().original().hasCompletedTranslation());
    // Drops the effects of the setup, so a later takeEffects() returns only what the test itself
    // caused.
    takeEffects();
    return id;
  }
};

TEST_F(ActionsTest, ABundleWorksOnlyForThePresentationItWasMadeFor) {
  const Uuid id = finishedConversation();
  // The bundle is taken before the popup is put away. Although the same conversation comes back,
  // its presentation is a new one, so these actions must have no effect.
  TranslationActions actions = session->translationActions(id);
  session->statusIconClicked(anchor);  // put away
  session->statusIconClicked(anchor);  // shown again, same conversation
  ASSERT_EQ(session->phase(), SessionPhase::conversation(id));
  // A default answer is ready, so a stale translate() that got through would succeed and raise the
  // call count from 1 to 2.
  chatRepository->setDefaultTranslation(ScriptedTranslation().text("Morning").succeed());
  actions.translate();
  actions.copy();
  executor.runUntilIdle();
  EXPECT_EQ(chatRepository->translationCalls(), 1);
  EXPECT_TRUE(copies.empty());
  // A bundle made for the current presentation does copy, and the text is still the first
  // translation.
  session->translationActions(id).copy();
  EXPECT_EQ(copies, std::vector<std::string>{"Good morning"});
  EXPECT_TRUE(session->contexts().context(id)->copied());
}

TEST_F(ActionsTest, SetLanguageTranslatesAgainAndCopyWaitsForTheEnd) {
  const Uuid id = finishedConversation();
  auto context = session->contexts().context(id);
  Gate stream;
  // The gate holds the stream after the text has been sent, so the store is still working although
  // part of an answer exists. That is the state in which copying must be refused.
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Bonjour").pause(stream).succeed());
  session->translationActions(id).setLanguage("Français");
  executor.runUntilIdle();
  EXPECT_EQ(context->conversation().original().targetLanguage(), "Français");
  EXPECT_EQ(chatRepository->translationCalls(), 2);
  ASSERT_TRUE(context->conversation().isWorking());
  // While it works, translating again and copying do nothing.
  session->translationActions(id).translate();
  session->translationActions(id).copy();
  executor.runUntilIdle();
  EXPECT_EQ(chatRepository->translationCalls(), 2);
  EXPECT_TRUE(copies.empty());
  stream.open();
  executor.runUntilIdle();
  // Once the stream has ended, the session's direct call copies the new text, not the earlier
  // "Good morning".
  session->copyTranslation(id);
  EXPECT_EQ(copies, std::vector<std::string>{"Bonjour"});
  // Advancing by exactly the copied duration is enough to clear the flag.
  executor.advance(AppConversationContext::kCopiedDuration);
  EXPECT_FALSE(context->copied());
}

TEST_F(ActionsTest, TheComposerRepliesOrRefines) {
  {
    const Uuid id = finishedConversation(SelectionTextKind::readOnly);  // read-only text is answered
    auto context = session->contexts().context(id);
    auto& conversation = context->conversation();
    ASSERT_EQ(conversation.composerMode(), TranslationComposerMode::reply);
    conversation.setReplyLanguage(std::string("Deutsch"));
    // A draft of spaces only counts as empty: submitting it sends no request, and the count stays
    // at the setup's 1.
    conversation.setComposerDraft("   ");
    session->translationActions(id).submitComposer();
    EXPECT_EQ(chatRepository->translationCalls(), 1);
    chatRepository->enqueueTranslation(ScriptedTranslation().text("Danke schön").succeed());
    conversation.setComposerDraft("Thank you very much");
    session->translationActions(id).submitComposer();
    executor.runUntilIdle();
    EXPECT_TRUE(conversation.isShowingReply());
    // The reply has its own store, which becomes the displayed one. After a reply the context may
    // no longer retain the selected input.
    EXPECT_EQ(conversation.displayedStore().translatedText(), "Danke schön");
    EXPECT_FALSE(context->canRetainSelectedInput());
  }
}

TEST_F(ActionsTest, AnEditableSelectionIsRefined) {
  const Uuid id = finishedConversation(SelectionTextKind::editable);
  auto& conversation = session->contexts().context(id)->conversation();
  // The mode follows the kind of selection: editable text is refined, where read-only text is
  // replied to.
  ASSERT_EQ(conversation.composerMode(), TranslationComposerMode::refinement);
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Good morning, everyone").succeed());
  conversation.setComposerDraft("Add everyone");
  session->submitComposer(id);
  executor.runUntilIdle();
  ASSERT_EQ(chatRepository->translationRequests().size(), 2u);
  // Request 0 is the setup's translation, so the refinement is request 1. Its result replaces the
  // text of the original store instead of opening a reply.
  EXPECT_EQ(chatRepository->translationRequests()[1].refinement, "Add everyone");
  EXPECT_EQ(conversation.original().translatedText(), "Good morning, everyone");
}

TEST_F(ActionsTest, ModeChoiceRequestsFocusAndCloseCancels) {
  const Uuid id = finishedConversation(SelectionTextKind::unknown);
  auto context = session->contexts().context(id);
  // The count is compared with its earlier value, so the test does not depend on how many focus
  // requests the setup made.
  const auto before = context->focusRequest();
  session->translationActions(id).setUnclassifiedMode(TranslationComposerMode::refinement);
  EXPECT_EQ(context->conversation().composerMode(), TranslationComposerMode::refinement);
  EXPECT_EQ(context->focusRequest(), before + 1);
  Gate stream;
  // The gate is never opened, so the translation is still running when the popup is hidden and
  // hide() has something to cancel.
  chatRepository->enqueueTranslation(ScriptedTranslation().pause(stream).succeed());
  session->translate(id);
  executor.runUntilIdle();
  ASSERT_TRUE(context->conversation().isWorking());
  session->translationActions(id).hide();
  EXPECT_FALSE(context->conversation().isWorking());
  EXPECT_TRUE(takeEffects().back().isHide());
  // Hiding through the bundle is not recorded as a dismissal by the user, so it adds no such
  // reason against later restoration.
  EXPECT_FALSE(session->contexts().restorationSuspensions().contains(PopupSuspensionReason::userDismissal));
}

TEST_F(SessionTest, PendingTranslationsStartOnlyWhereTheConnectionServes) {
  connectChatGPT();
  chatRepository->setDefaultTranslation(ScriptedTranslation().text("ok").succeed());
  // The browser's selection is read for OpenRouter, which is not connected.
  store->setDefaultProvider(ProviderKind::openRouter);
  const Uuid waiting = captureFrom(browser, "Texto para OpenRouter");
  store->setDefaultProvider(ProviderKind::chatGPT);
  const Uuid started = captureFrom(editor, "Texto para ChatGPT");
  EXPECT_EQ(session->contexts().context(waiting)->initialTranslationIntent(),
            InitialTranslationIntent::pending);
  EXPECT_EQ(session->contexts().context(started)->initialTranslationIntent(), InitialTranslationIntent::none);
  // The single call belongs to the editor's text; the browser's conversation has not started.
  EXPECT_EQ(chatRepository->translationCalls(), 1);
  // Resuming must skip the waiting conversation, since OpenRouter is still not connected: no
  // further call, and the intent stays pending for a later attempt.
  session->resumePendingTranslations();
  executor.runUntilIdle();
  EXPECT_EQ(chatRepository->translationCalls(), 1);
  EXPECT_EQ(session->contexts().context(waiting)->initialTranslationIntent(),
            InitialTranslationIntent::pending);
}

TEST_F(SessionTest, AFirstTranslationHeldForVerificationIsPendingAgainWhenTheSameTextIsReadAgain) {
  // No provider is connected in this test, so the first translation cannot start and stays
  // pending.
  const Uuid id = captureFrom(editor, "Ein Satz, der übersetzt wird");
  auto context = session->contexts().context(id);
  ASSERT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::pending);
  // The popup is reported as no longer visible, so the click below starts a new reading instead of
  // putting the popup away.
  session->popupVisibilityChanged(*session->displayedTicket(), false);
  // A new capture of the same source holds the pending translation back...
  Gate read;
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(selected(editor, "Ein Satz, der übersetzt wird"), read);
  session->statusIconClicked(anchor);
  EXPECT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::verifyingSelection);
  // Resuming during verification must leave the intent alone, or text that may have changed would
  // be translated.
  session->resumePendingTranslations();
  EXPECT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::verifyingSelection);
  // ...until the same text comes back: the same conversation, pending again.
  read.open();
  executor.runUntilIdle();
  EXPECT_EQ(session->phase(), SessionPhase::conversation(id));
  EXPECT_EQ(context->initialTranslationIntent(), InitialTranslationIntent::pending);
  // The first capture was revision 1. Reading the same text again raises it to 2 without creating
  // a second conversation.
  EXPECT_EQ(context->capturedSelectionRevision(), 2u);
}

TEST_F(SessionTest, NoticeActions) {
  reader->enqueue(issue(editor, SelectionIssue::Kind::noSelection));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session->contexts().selectionNotice());
  auto actions = session->selectionNoticeActions(*session->contexts().selectionNotice());
  actions.openPermissionSettings();  // not a permission notice
  EXPECT_EQ(session->phase(), SessionPhase::notice(SelectionIssue::Kind::noSelection));
  actions.hide();
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  // Hiding through the notice's own action removes the notice, unlike opening the settings below,
  // which keeps it.
  EXPECT_FALSE(session->contexts().selectionNotice());

  reader->enqueue(issue(editor, SelectionIssue::Kind::permissionRequired));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  auto permission = session->selectionNoticeActions(*session->contexts().selectionNotice());
  // Cleared so that the indices below count from openPermissionSettings() alone. The popup is
  // hidden at index 1, before the settings are opened at index 2.
  events.clear();
  permission.openPermissionSettings();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].effect->isHide());
  EXPECT_EQ(events[2].kind, Event::Kind::permissionSettings);
  EXPECT_TRUE(session->contexts().selectionNotice());  // only hidden
  permission.hide();                                   // stale now
  EXPECT_TRUE(session->contexts().selectionNotice());
}

TEST_F(SessionTest, ClosingWithAnEarlierTicketDoesNothing) {
  captureFrom(editor, "Ein Text");
  // Copied by value, because the two clicks put the popup away and show it again under a newer
  // ticket.
  const PopupPresentationTicket first = *session->displayedTicket();
  session->statusIconClicked(anchor);
  session->statusIconClicked(anchor);
  takeEffects();
  session->dismissPopup(first);
  // The older ticket no longer matches what is on screen, so no effect is produced and the
  // conversation stays open.
  EXPECT_TRUE(takeEffects().empty());
  EXPECT_EQ(session->phase().kind(), SessionPhase::Kind::conversation);
}

}  // namespace
}  // namespace glossweave
