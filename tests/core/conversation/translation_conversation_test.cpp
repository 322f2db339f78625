/*
 * Checks how a TranslationConversation links the store of the original selection with a store for
 * the user's reply. A received selection sets the source, its kind and the reply's target
 * language; the kind then decides whether the composer refines the original or writes a reply.
 * translateReply sends the draft through a store obtained from the factory, which becomes the
 * displayed store once the reply is accepted. Both stores share one executor and one scripted
 * repository, so call counts cover them together, and work proceeds only when a test runs the
 * executor.
 */
#include "core/translation/translation_conversation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "core/domain/translation_error.h"
#include "localization/l10n.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

using testing::Gate;
using testing::ScriptedRepository;
using testing::ScriptedTranslation;
using Mode = TranslationComposerMode;
using Kind = SelectionTextKind;

class TranslationConversationTest : public ::testing::Test {
 protected:
  // The original and the replies are both built here, so finishedAttempts counts the attempts of
  // either. The callback captures the fixture, which therefore has to outlive the stores.
  std::shared_ptr<TranslationStore> makeStore() {
    return std::make_shared<TranslationStore>(
        executor, repository, [] { return testing::scriptedSelection(); },
        [](const TranslationSelection&) { return true; },
        [this](const TranslationSelection&) { ++finishedAttempts; },
        [](const TranslationSelection&, const ProviderFailure&) {});
  }

  // A German selection whose replies are translated into "Deutsch".
  void receive(Kind kind, bool autoStart = false) {
    // Without autoStart no request goes out for the original, so tests that count calls or
    // attempts see only those of the reply.
    conversation.receiveSelection(TranslationSourceAnalysis{"Hallo Welt", "Deutsch", "English"}, kind,
                                  autoStart);
  }

  // Needs at least one request to have been made, since back() on an empty list is undefined.
  std::string lastRequestTarget() const { return repository->translationRequests().back().targetLanguage; }

  ManualExecutor executor;
  std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>();
  int finishedAttempts = 0;
  int repliesMade = 0;
  // Must stay the last member: its initializer calls makeStore, which uses the executor and the
  // repository, and its callbacks touch the counters. The first store is made directly and is not
  // counted in repliesMade.
  TranslationConversation conversation{makeStore(), [this] {
                                         ++repliesMade;
                                         return makeStore();
                                       }};
};

TEST_F(TranslationConversationTest, TheSelectionKindDecidesTheComposerMode) {
  struct Case {
    Kind kind;
    Mode mode;
    bool choice;
  };
  // Only an unknown kind leaves the choice to the user, with reply as the starting mode. The reply
  // language comes from the selection and is set in all three cases.
  for (const Case& c : {Case{Kind::editable, Mode::refinement, false},
                        Case{Kind::readOnly, Mode::reply, false}, Case{Kind::unknown, Mode::reply, true}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    receive(c.kind);
    EXPECT_EQ(conversation.composerMode(), c.mode);
    EXPECT_EQ(conversation.allowsModeChoice(), c.choice);
    EXPECT_EQ(conversation.replyTargetLanguage(), "Deutsch");
  }
  // The loop ended with the unknown kind, so a choice by hand takes effect here.
  conversation.setUnclassifiedMode(Mode::refinement);
  EXPECT_EQ(conversation.composerMode(), Mode::refinement);

  receive(Kind::editable);
  // With a known kind the choice by hand has no effect on the mode.
  conversation.setUnclassifiedMode(Mode::reply);
  EXPECT_EQ(conversation.composerMode(), Mode::refinement);
}

TEST_F(TranslationConversationTest, AKindChangeKeepsTheModeOfAnUnsentDraft) {
  receive(Kind::unknown);
  // In reply mode the composer's text is the reply draft, so both accessors show it.
  conversation.setComposerDraft("Danke, bis morgen");
  ASSERT_EQ(conversation.replyDraft(), "Danke, bis morgen");

  // Taking the new kind would switch the composer to refinement and away from the text just typed,
  // so the kind stays unknown while the draft is there.
  conversation.updateSelectionKind(Kind::editable);
  EXPECT_EQ(conversation.selectionKind(), Kind::unknown);
  EXPECT_EQ(conversation.composerMode(), Mode::reply);
  EXPECT_EQ(conversation.composerDraft(), "Danke, bis morgen");

  // The user chooses by hand; without a draft the kind is taken as it comes.
  conversation.setReplyDraft("");
  conversation.updateSelectionKind(Kind::editable);
  EXPECT_EQ(conversation.selectionKind(), Kind::editable);
  EXPECT_EQ(conversation.composerMode(), Mode::refinement);

  // Back to unknown without a draft resets the user's choice to reply.
  conversation.updateSelectionKind(Kind::unknown);
  EXPECT_EQ(conversation.composerMode(), Mode::reply);
}

TEST_F(TranslationConversationTest, CanSubmitTheComposerOnlyWithSomethingToSendAndSomewhereToSendIt) {
  repository->setDefaultTranslation(ScriptedTranslation().text("Hello world").succeed());
  receive(Kind::editable, /*autoStart=*/true);
  conversation.setComposerDraft("shorter");
  EXPECT_FALSE(conversation.canSubmitComposer());  // still working
  executor.runUntilIdle();
  EXPECT_TRUE(conversation.canSubmitComposer());
  // Spaces alone count as nothing to send.
  conversation.setComposerDraft("  ");
  EXPECT_FALSE(conversation.canSubmitComposer());

  // The blank refinement draft does not hold up the change of kind, unlike the real draft in the
  // test before.
  conversation.updateSelectionKind(Kind::readOnly);
  conversation.setReplyDraft("Danke");
  EXPECT_TRUE(conversation.canSubmitComposer());
  // An empty language removes the target instead of falling back to the selection's "Deutsch", and
  // a reply without a target cannot be sent.
  conversation.setReplyLanguage("");
  EXPECT_EQ(conversation.replyTargetLanguage(), std::nullopt);
  EXPECT_FALSE(conversation.canSubmitComposer());
}

TEST_F(TranslationConversationTest, TheSameReplyIsTranslatedOnceUnlessItFailedOrItsLanguageChanged) {
  receive(Kind::readOnly);
  conversation.setReplyDraft("Thanks, see you tomorrow");
  repository->enqueueTranslation(ScriptedTranslation().text("Danke, bis morgen").succeed());
  conversation.translateReply();
  executor.runUntilIdle();
  ASSERT_TRUE(conversation.isShowingReply());
  EXPECT_EQ(conversation.displayedStore().translatedText(), "Danke, bis morgen");
  EXPECT_EQ(lastRequestTarget(), "Deutsch");
  EXPECT_FALSE(conversation.hasUnsentDraft());

  // Same text, same language and a successful last attempt: nothing is sent, and the count stays
  // at 1.
  conversation.translateReply();
  executor.runUntilIdle();
  EXPECT_EQ(repository->translationCalls(), 1);

  // The draft is unchanged, but a new target language makes it worth sending again.
  conversation.setReplyLanguage("Français");
  repository->enqueueTranslation(
      ScriptedTranslation().fail(ProviderFailure::plain(ProviderFailure::Kind::unavailable)));
  conversation.translateReply();
  executor.runUntilIdle();
  EXPECT_EQ(repository->translationCalls(), 2);
  EXPECT_EQ(lastRequestTarget(), "Français");
  EXPECT_TRUE(conversation.displayedStore().errorMessage().has_value());

  repository->enqueueTranslation(ScriptedTranslation().text("Merci, à demain").succeed());
  // Text and language are the same as in the last attempt, but that one failed, so this call is a
  // real retry.
  conversation.translateReply();
  executor.runUntilIdle();
  EXPECT_EQ(repository->translationCalls(), 3);
  EXPECT_EQ(conversation.displayedStore().translatedText(), "Merci, à demain");
  // The three requests went through one reply store; the factory is not asked again for a retry or
  // a new language.
  EXPECT_EQ(repliesMade, 1);
}

TEST_F(TranslationConversationTest, ARejectedReplyShowsItsErrorWhereTheUserLooks) {
  receive(Kind::readOnly);
  conversation.setReplyDraft(std::string(200001, 'a'));
  conversation.translateReply();
  EXPECT_FALSE(conversation.isShowingReply());
  // A reply store was made, but its text was refused, so the original stays on display and has to
  // carry the error.
  EXPECT_EQ(repliesMade, 1);
  EXPECT_EQ(conversation.original().errorMessage(), L10n::string("translation.sourceTooLong", "Errors"));

  conversation.setReplyDraft("   ");
  conversation.translateReply();
  EXPECT_EQ(repliesMade, 1);  // a blank draft is never sent
  // Neither the overlong nor the blank draft got as far as the repository.
  EXPECT_EQ(repository->translationCalls(), 0);
}

TEST_F(TranslationConversationTest, ANewSelectionDropsTheReplyEvenWhileItIsTranslated) {
  receive(Kind::readOnly);
  conversation.setReplyDraft("Thanks");
  // Delivers part of the text and then waits on a gate nobody can open, so the reply is still
  // being translated when the next selection arrives.
  repository->enqueueTranslation(ScriptedTranslation().text("Dan").pause(Gate()));
  conversation.translateReply();
  executor.runUntilIdle();
  ASSERT_TRUE(conversation.isWorking());

  int notifications = 0;
  Subscription subscription = conversation.observe([&] { ++notifications; });
  receive(Kind::editable);
  EXPECT_GT(notifications, 0);
  EXPECT_FALSE(conversation.isShowingReply());
  EXPECT_FALSE(conversation.isWorking());
  EXPECT_EQ(conversation.replyDraft(), "");
  // The original was never started, so this one attempt can only be the reply's.
  EXPECT_EQ(finishedAttempts, 1);  // the reply's attempt reported its end
  executor.runUntilIdle();
  // The conversation's state changed at once, while the repository's count is read after the
  // executor has given the dropped call its turn to end.
  EXPECT_EQ(repository->cancelledCalls(), 1);
}

TEST_F(TranslationConversationTest, UnsentDraftsAreThoseNotYetTranslated) {
  receive(Kind::readOnly);
  EXPECT_FALSE(conversation.hasUnsentDraft());
  // A refinement draft counts although the composer is in reply mode.
  conversation.original().setRefinementDraft("formal");
  EXPECT_TRUE(conversation.hasUnsentDraft());
  conversation.original().setRefinementDraft(" ");
  EXPECT_FALSE(conversation.hasUnsentDraft());

  conversation.setReplyDraft("Thanks");
  EXPECT_TRUE(conversation.hasUnsentDraft());
  repository->enqueueTranslation(ScriptedTranslation().text("Danke").succeed());
  conversation.translateReply();
  EXPECT_TRUE(conversation.hasUnsentDraft());  // not completed yet
  executor.runUntilIdle();
  EXPECT_FALSE(conversation.hasUnsentDraft());

  // The reply itself has been translated, so only this refinement of it can make the answer true
  // again.
  conversation.displayedStore().setRefinementDraft("shorter");
  EXPECT_TRUE(conversation.hasUnsentDraft());
}

TEST_F(TranslationConversationTest, ThePickedLanguageRetargetsTheDisplayedStore) {
  repository->setDefaultTranslation(ScriptedTranslation().text("Hello world").succeed());
  receive(Kind::readOnly, /*autoStart=*/true);
  executor.runUntilIdle();
  conversation.setDisplayedLanguage("Español");
  EXPECT_EQ(conversation.original().targetLanguage(), "Español");
  // The old text was in the previous language and is gone at once, before the executor runs.
  EXPECT_EQ(conversation.original().translatedText(), "");
  EXPECT_EQ(conversation.replyTargetLanguage(), "Deutsch");  // no reply yet

  conversation.setReplyDraft("Thanks");
  conversation.translateReply();
  executor.runUntilIdle();
  // With a reply on display the pick goes to the reply and its target language, and the original
  // keeps "Español".
  conversation.setDisplayedLanguage("Italiano");
  EXPECT_EQ(conversation.replyTargetLanguage(), "Italiano");
  EXPECT_EQ(conversation.displayedStore().targetLanguage(), "Italiano");
  EXPECT_EQ(conversation.original().targetLanguage(), "Español");
}

TEST_F(TranslationConversationTest, ClearSessionEmptiesEverything) {
  repository->setDefaultTranslation(ScriptedTranslation().text("Danke").succeed());
  receive(Kind::editable);
  // Allowed because no draft has been typed yet; it puts the composer into reply mode.
  conversation.updateSelectionKind(Kind::readOnly);
  conversation.setReplyDraft("Thanks");
  conversation.translateReply();
  executor.runUntilIdle();

  // One notification, in which observers already see the whole conversation emptied.
  std::vector<bool> seenEmpty;
  Subscription subscription = conversation.observe([&] {
    seenEmpty.push_back(!conversation.isShowingReply() && conversation.original().sourceText().empty() &&
                        conversation.replyDraft().empty() && conversation.selectionKind() == Kind::unknown);
  });
  conversation.clearSession();
  // Exactly one entry, and it is true: telling observers after each step would record false while
  // the later parts were still filled.
  EXPECT_EQ(seenEmpty, std::vector<bool>{true});
  EXPECT_FALSE(conversation.isShowingReply());
  EXPECT_EQ(conversation.original().sourceText(), "");
  EXPECT_EQ(conversation.replyDraft(), "");
  EXPECT_EQ(conversation.replyTargetLanguage(), std::nullopt);
  EXPECT_EQ(conversation.selectionKind(), Kind::unknown);
  EXPECT_EQ(conversation.composerMode(), Mode::reply);
}

}  // namespace
}  // namespace glossweave
