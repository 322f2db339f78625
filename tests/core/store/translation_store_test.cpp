/*
 * Drives the translation store through complete attempts: receiving a source, streaming text,
 * finishing, refining, cancelling and being overtaken by a newer attempt. The fixture gives the
 * store a manual executor, a scripted back-end and four closures whose answers tests change
 * through its fields. Gates hold the back-end in mid-stream, so a test can act between two reports
 * and then run the executor to see what the old attempt still does. Later tests capture the text
 * handler instead and send late, partial or cross-thread reports. The recorded events show that a
 * started attempt reports its end once, unless the store is destroyed.
 */
#include "core/translation/translation_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_value.h"
#include "base/manual_executor.h"
#include "base/threaded_executor.h"
#include "core/domain/provider_failure.h"
#include "core/domain/raw_value.h"
#include "core/domain/translation_error.h"
#include "localization/l10n.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

using ::testing::ElementsAre;
using testing::Gate;
using ::testing::IsEmpty;
using testing::ScriptedRepository;
using testing::ScriptedTranslation;

// Expected messages come from the same localized table the store's errors use, so the tests do not
// depend on the wording.
std::string errorText(std::string_view key) {
  return L10n::string(key, "Errors");
}

class TranslationStoreTest : public ::testing::Test {
 public:
  void SetUp() override { store = makeStore(); }

  // The closures read the fixture's fields at every call. A test can therefore change the
  // selection, its currency or a planned exception between two steps without building a new store.
  // They hold the fixture's address, so the fixture must outlive the store.
  std::unique_ptr<TranslationStore> makeStore() {
    return std::make_unique<TranslationStore>(
        executor, repository,
        [this] {
          if (selectionError) std::rethrow_exception(selectionError);
          return selection;
        },
        [this](const TranslationSelection& candidate) {
          // The count rises before it is compared, so the first call is number 1 and the default 0
          // matches no call.
          if (++isCurrentCalls == throwingIsCurrentCall)
            throw TranslationError(TranslationError::Code::refused);
          // Two ways to go stale: a test clears the flag, or the selection's epoch moves on from
          // the one the attempt started with.
          return isCurrent && candidate.epoch == selection.epoch;
        },
        [this](const TranslationSelection&) {
          events.push_back("finished");
          if (throwingCallback == "finished") throw TranslationError(TranslationError::Code::refused);
        },
        [this](const TranslationSelection&, const ProviderFailure& failure) {
          events.push_back("failed:" + std::string(rawValue(failure.kind())));
          if (throwingCallback == "failed") throw TranslationError(TranslationError::Code::refused);
        });
  }

  // Takes a source with the target "English" as its automatic target.
  void receive(std::string text, bool autoStart = true) {
    store->receiveSelection(TranslationSourceAnalysis{std::move(text), std::nullopt, "English"}, autoStart);
  }

  // Translates "Hallo" to "Hello" and lets it complete.
  void completeFirstTranslation() {
    // Scripts are queued before the source is received, because receiving it starts the attempt.
    repository->enqueueTranslation(ScriptedTranslation().text("Hello").succeed());
    receive("Hallo");
    executor.runUntilIdle();
    ASSERT_TRUE(store->hasCompletedTranslation());
    // Drops the "finished" of this first attempt, so the calling test counts only its own events.
    events.clear();
  }

  ManualExecutor executor;
  std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>();
  TranslationSelection selection = testing::scriptedSelection();
  std::exception_ptr selectionError;
  bool isCurrent = true;
  // Closures that throw: `isCurrent` on its n-th call (0: never), "finished" or "failed" after recording.
  int isCurrentCalls = 0;
  int throwingIsCurrentCall = 0;
  std::string throwingCallback;
  std::vector<std::string> events;
  // Declared last and so destroyed first, while the executor, the repository and the fields its
  // closures read still exist.
  std::unique_ptr<TranslationStore> store;
};

TEST_F(TranslationStoreTest, ShowsEachStreamedReportAndKeepsTheResultAsATurn) {
  Gate gate;
  repository->enqueueTranslation(ScriptedTranslation().text("Hel").pause(gate).text("lo").succeed());
  // Starts with the text shown before any attempt. The observer also hears of other changes, such
  // as the working state, so it records a text only when it differs from the last.
  std::vector<std::string> shown{store->translatedText()};
  Subscription subscription = store->observe([&] {
    if (shown.back() != store->translatedText()) shown.push_back(store->translatedText());
  });

  receive("Hallo");
  // Working begins inside the receiving call, before the executor has run anything.
  EXPECT_TRUE(store->isWorking());
  executor.runUntilIdle();
  // The script's pieces add up: the gate holds the attempt after "Hel", and "lo" then makes the
  // report "Hello".
  EXPECT_EQ(store->translatedText(), "Hel");
  EXPECT_TRUE(store->isWorking());
  EXPECT_FALSE(store->hasCompletedTranslation());

  gate.open();
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "Hello");
  EXPECT_FALSE(store->isWorking());
  EXPECT_TRUE(store->hasCompletedTranslation());
  EXPECT_EQ(store->errorMessage(), std::nullopt);
  EXPECT_THAT(shown, ElementsAre("", "Hel", "Hello"));
  EXPECT_THAT(events, ElementsAre("finished"));

  const auto requests = repository->translationRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].source, "Hallo");
  EXPECT_EQ(requests[0].targetLanguage, "English");
  EXPECT_EQ(requests[0].modelID(), "model-1");
  EXPECT_THAT(requests[0].history, IsEmpty());
  EXPECT_EQ(requests[0].refinement, std::nullopt);
}

TEST_F(TranslationStoreTest, ResultIsShownUntrimmedAndABlankResultFails) {
  repository->enqueueTranslation(ScriptedTranslation().text("  Hello\n").succeed());
  receive("Hallo");
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "  Hello\n");

  repository->enqueueTranslation(ScriptedTranslation().text(" \n\t ").succeed());
  store->translate();
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "");
  EXPECT_FALSE(store->hasCompletedTranslation());
  EXPECT_EQ(store->errorMessage(), errorText("translation.emptyResult"));
  // A blank result is the store's own finding, so there is a message but no provider failure, and
  // the white space is not left on show.
  EXPECT_EQ(store->providerFailure(), std::nullopt);
}

TEST_F(TranslationStoreTest, RetranslationInMidAttemptEndsTheOldAttemptAtOnce) {
  Gate gate;
  repository->enqueueTranslation(ScriptedTranslation().text("Old").pause(gate).text(" text").succeed());
  repository->enqueueTranslation(ScriptedTranslation().text("New").succeed());
  receive("Hallo");
  executor.runUntilIdle();
  ASSERT_EQ(store->translatedText(), "Old");

  store->translate();
  // The old attempt's end is reported inside the call itself, before the executor runs, and its
  // partial text is gone at once.
  EXPECT_THAT(events, ElementsAre("finished"));
  EXPECT_EQ(store->translatedText(), "");
  EXPECT_TRUE(store->isWorking());

  // Lets the overtaken script go on: its remaining text must not reach the store, and its end must
  // not be reported a second time.
  gate.open();
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "New");
  EXPECT_TRUE(store->hasCompletedTranslation());
  EXPECT_THAT(events, ElementsAre("finished", "finished"));
  EXPECT_EQ(repository->cancelledCalls(), 1);
}

TEST_F(TranslationStoreTest, RefinementFailureRestoresTheLastTurnWithAWrappedMessage) {
  completeFirstTranslation();
  const auto retryAt = executor.wallNow() + std::chrono::seconds(30);
  // Carries a retry time, a request id, a status and a scope, so the comparison below shows that
  // the failure arrives with its details and not just its kind.
  const ProviderFailure limit(ProviderFailure::Kind::usageLimit, retryAt, "req-1", 429,
                              ProviderFailure::LimitScope::connection);
  Gate gate;
  repository->enqueueTranslation(ScriptedTranslation().pause(gate).text("Hi th").fail(limit));
  store->setRefinementDraft("  less formal ");

  // The instruction is trimmed for the request, while the draft stays as typed because the
  // refinement fails.
  store->refine("  less formal ");
  executor.runUntilIdle();
  // Until the refinement's first text arrives nothing is shown.
  EXPECT_EQ(store->translatedText(), "");
  EXPECT_FALSE(store->hasCompletedTranslation());
  EXPECT_TRUE(store->isWorking());

  gate.open();
  executor.runUntilIdle();
  // The partial "Hi th" is replaced by the last completed turn, so a failed refinement does not
  // cost the user the earlier translation.
  EXPECT_EQ(store->translatedText(), "Hello");
  EXPECT_TRUE(store->hasCompletedTranslation());
  EXPECT_FALSE(store->isWorking());
  EXPECT_EQ(store->providerFailure(), limit);
  // The provider's message is placed inside the refinement message, which tells that the text
  // shown is the earlier one.
  EXPECT_EQ(store->errorMessage(),
            L10n::string("translation.refinementFailed", "Errors", errorText("provider.usageLimit")));
  EXPECT_THAT(store->refinementHistory(), IsEmpty());
  EXPECT_EQ(store->refinementDraft(), "  less formal ");
  // The failure is reported before the end of the attempt, and the end follows even though it
  // failed.
  EXPECT_THAT(events, ElementsAre("failed:usageLimit", "finished"));

  const auto requests = repository->translationRequests();
  ASSERT_EQ(requests.size(), 2u);
  // History holds completed turns only; the instruction now being tried travels separately as the
  // refinement.
  EXPECT_THAT(requests[1].history, ElementsAre(TranslationTurn{std::nullopt, "Hello"}));
  EXPECT_EQ(requests[1].refinement, "less formal");
}

TEST_F(TranslationStoreTest, SuccessfulRefinementsBuildTheHistoryAndCancelShowsTheLastOne) {
  completeFirstTranslation();
  repository->enqueueTranslation(ScriptedTranslation().text("Hi").succeed());
  store->setRefinementDraft(" shorter\n");
  store->refine("shorter");
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "Hi");
  EXPECT_THAT(store->refinementHistory(), ElementsAre("shorter"));
  EXPECT_EQ(store->refinementDraft(), "");  // its trimmed text was the refinement

  Gate gate;
  repository->enqueueTranslation(ScriptedTranslation().text("Hey").pause(gate).succeed());
  store->setRefinementDraft("casual");
  store->refine("casual");
  store->setRefinementDraft("casual, with more");  // the user typed on meanwhile
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "Hey");

  store->cancel();
  // Cancelling restores the last completed turn, "Hi", at once, without running the executor. The
  // streamed "Hey" is discarded and does not become a turn.
  EXPECT_EQ(store->translatedText(), "Hi");
  EXPECT_TRUE(store->hasCompletedTranslation());
  EXPECT_FALSE(store->isWorking());
  EXPECT_EQ(store->errorMessage(), std::nullopt);
  EXPECT_EQ(store->refinementDraft(), "casual, with more");
  // One end for the successful refinement and one for the cancelled attempt.
  EXPECT_THAT(events, ElementsAre("finished", "finished"));

  const auto requests = repository->translationRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[2].history,
              ElementsAre(TranslationTurn{std::nullopt, "Hello"}, TranslationTurn{"shorter", "Hi"}));
  EXPECT_EQ(requests[2].refinement, "casual");
}

TEST_F(TranslationStoreTest, RefineNeedsASuccessfulTranslationAndIgnoresBlankInstructions) {
  receive("Hallo", /*autoStart=*/false);
  // Nothing has been translated yet, but a blank instruction is ignored before that is looked at,
  // so no error appears.
  store->refine(" \n ");
  EXPECT_EQ(store->errorMessage(), std::nullopt);
  int notifications = 0;
  Subscription subscription = store->observe([&] { ++notifications; });
  store->refine("shorter");
  EXPECT_EQ(store->errorMessage(), errorText("translation.missingTranslation"));
  // Writing the failure tells observers even when it is the same failure again.
  store->refine("shorter");
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(repository->translationCalls(), 0);
  EXPECT_THAT(events, IsEmpty());
}

// Every attempt that started reports its end exactly once, however it ends.
struct EndingCase {
  const char* name;
  // Receives the running fixture and the gate that holds the attempt, and brings about the ending
  // under test.
  std::function<void(TranslationStoreTest&, Gate&)> end;
  std::vector<std::string> expectedEvents;

  // GoogleTest finds this friend by argument lookup and prints the case's name instead of its
  // bytes.
  friend void PrintTo(const EndingCase& ending, std::ostream* out) { *out << ending.name; }
};

class AttemptEndingTest : public TranslationStoreTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(AttemptEndingTest, ReportsTheEndOnce) {
  Gate gate;
  repository->enqueueTranslation(ScriptedTranslation().text("Hel").pause(gate).text("lo").succeed());
  // Used once the queued scripts run out. The gate belongs to nobody who could open it, so a
  // re-translation stays open and adds no end of its own to the count.
  repository->setDefaultTranslation(ScriptedTranslation().pause(Gate()));  // later attempts never end
  receive("Hallo");
  executor.runUntilIdle();
  ASSERT_TRUE(store->isWorking());

  GetParam().end(*this, gate);
  executor.runUntilIdle();
  // Opened only after the ending has been carried out. An attempt that has already ended now gets
  // the chance to finish as well, which would show up as a second "finished".
  gate.open();
  executor.runUntilIdle();
  // A further attempt made by the ending (a re-translation) is still running: count up to here.
  EXPECT_EQ(events, GetParam().expectedEvents);
}

// "Success" does nothing and lets the gate complete the attempt. "ProviderFailure" spans two
// attempts: the overtaken one gives the first "finished", the failing one gives "failed" and its
// own "finished". "StoreReleased" expects no events, since destroying the store reports nothing to
// the closures.
INSTANTIATE_TEST_SUITE_P(
    Endings, AttemptEndingTest,
    ::testing::Values(
        EndingCase{"Success", [](TranslationStoreTest&, Gate&) {}, {"finished"}},
        EndingCase{"Cancel", [](TranslationStoreTest& t, Gate&) { t.store->cancel(); }, {"finished"}},
        EndingCase{"CancelTwice",
                   [](TranslationStoreTest& t, Gate&) {
                     t.store->cancel();
                     t.store->cancel();
                   },
                   {"finished"}},
        EndingCase{"Retranslate", [](TranslationStoreTest& t, Gate&) { t.store->translate(); }, {"finished"}},
        EndingCase{
            "ClearSession", [](TranslationStoreTest& t, Gate&) { t.store->clearSession(); }, {"finished"}},
        EndingCase{"TargetChanged",
                   [](TranslationStoreTest& t, Gate&) { t.store->setTargetLanguage("Deutsch"); },
                   {"finished"}},
        EndingCase{
            "IdentityChanged", [](TranslationStoreTest& t, Gate&) { t.isCurrent = false; }, {"finished"}},
        EndingCase{"ProviderFailure",
                   [](TranslationStoreTest& t, Gate&) {
                     // A queued script is used before the default one, so the new attempt fails
                     // instead of waiting for ever.
                     t.repository->enqueueTranslation(ScriptedTranslation().fail(
                         ProviderFailure::plain(ProviderFailure::Kind::requestLimit)));
                     t.store->translate();
                   },
                   {"finished", "failed:requestLimit", "finished"}},
        EndingCase{"StoreReleased", [](TranslationStoreTest& t, Gate&) { t.store.reset(); }, {}}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST_F(TranslationStoreTest, CancelOnAnIdleStoreDoesNothing) {
  completeFirstTranslation();
  int notifications = 0;
  Subscription subscription = store->observe([&] { ++notifications; });
  store->cancel();
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(store->translatedText(), "Hello");
  EXPECT_THAT(events, IsEmpty());
}

TEST_F(TranslationStoreTest, AnAttemptWhoseIdentityChangedClearsTheWholeStore) {
  Gate gate;
  repository->enqueueTranslation(ScriptedTranslation().text("Hel").pause(gate).succeed());
  receive("Hallo");
  store->setRefinementDraft("draft");
  executor.runUntilIdle();

  isCurrent = false;
  gate.open();
  executor.runUntilIdle();
  EXPECT_EQ(store->sourceText(), "");
  // The target language is kept while the source, the translation and the draft are emptied.
  EXPECT_EQ(store->targetLanguage(), "English");
  EXPECT_EQ(store->translatedText(), "");
  EXPECT_EQ(store->refinementDraft(), "");
  EXPECT_FALSE(store->isWorking());
  EXPECT_THAT(events, ElementsAre("finished"));
}

TEST_F(TranslationStoreTest, AnIdentityChangeFoundAtTheStartOrAtAFailureClearsTheStore) {
  // Found when the attempt's task begins: the back-end is never asked.
  receive("Hallo");
  // Changed between the receiving call and the first run of the executor, so the check at the
  // start of the task is the one that notices.
  isCurrent = false;
  executor.runUntilIdle();
  EXPECT_EQ(store->sourceText(), "");
  EXPECT_FALSE(store->isWorking());
  EXPECT_EQ(repository->translationCalls(), 0);
  // The attempt counts as started although the back-end was not asked, so its end is still
  // reported.
  EXPECT_THAT(events, ElementsAre("finished"));

  // Found when the attempt fails: the failure is not shown and not reported as the connection's.
  isCurrent = true;
  events.clear();
  Gate gate;
  repository->enqueueTranslation(
      ScriptedTranslation().pause(gate).fail(ProviderFailure::plain(ProviderFailure::Kind::requestLimit)));
  receive("Hallo");
  executor.runUntilIdle();
  isCurrent = false;
  gate.open();
  executor.runUntilIdle();
  EXPECT_EQ(store->sourceText(), "");
  EXPECT_EQ(store->errorMessage(), std::nullopt);
  EXPECT_FALSE(store->isWorking());
  EXPECT_THAT(events, ElementsAre("finished"));
}

TEST_F(TranslationStoreTest, FailuresBeforeTheStartAreShownWithoutCallbacks) {
  selectionError = std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::authentication));
  receive("Hallo");
  // The selection is asked for inside the receiving call, so the failure is already visible
  // although the executor has not run.
  EXPECT_FALSE(store->isWorking());
  EXPECT_EQ(store->errorMessage(), errorText("provider.authentication"));
  ASSERT_TRUE(store->providerFailure().has_value());
  EXPECT_EQ(store->providerFailure()->kind(), ProviderFailure::Kind::authentication);

  // A model that takes no text fails the execution policy.
  selectionError = nullptr;
  // The source "Hallo" was kept despite the failure, which lets a plain translate call reach the
  // policy check.
  selection.model.supportsText = false;
  store->translate();
  EXPECT_EQ(store->providerFailure()->kind(), ProviderFailure::Kind::modelUnavailable);

  // A blank source fails before anything else.
  store->clearSession();
  // The selection still has a model without text support, so getting the source error and no
  // provider failure proves the order of the checks.
  store->translate();
  EXPECT_EQ(store->errorMessage(), errorText("translation.emptySource"));
  EXPECT_EQ(store->providerFailure(), std::nullopt);

  // Runs whatever may have been queued, so that the zero calls below mean no attempt was started
  // at all.
  executor.runUntilIdle();
  EXPECT_EQ(repository->translationCalls(), 0);
  EXPECT_THAT(events, IsEmpty());
}

TEST_F(TranslationStoreTest, AHandPickedTargetSurvivesRetranslationsOfOtherTexts) {
  completeFirstTranslation();
  store->setRefinementDraft("draft");
  store->setTargetLanguage("Deutsch");
  // Changing the target drops the finished translation and the draft, because both belong to the
  // old target.
  EXPECT_EQ(store->translatedText(), "");
  EXPECT_FALSE(store->hasCompletedTranslation());
  EXPECT_EQ(store->refinementDraft(), "");

  repository->setDefaultTranslation(ScriptedTranslation().text("Hallo").succeed());
  // Korean text would get the automatic target "English"; the hand-picked one stays.
  store->setSourceText("안녕하세요. 오늘은 날씨가 정말 좋네요. 우리 같이 공원에 산책하러 갈까요?");
  store->translate();
  executor.runUntilIdle();
  EXPECT_EQ(store->targetLanguage(), "Deutsch");
  EXPECT_EQ(repository->translationRequests().back().targetLanguage, "Deutsch");
}

TEST_F(TranslationStoreTest, AnAutomaticTargetFollowsAChangedText) {
  repository->setDefaultTranslation(ScriptedTranslation().text("Text").succeed());
  // No target is passed, so the store picks one from the text: English text goes to Korean.
  store->receiveSelection("Hello there. This is an English sentence about the weather and the park.",
                          std::nullopt, /*autoStart=*/true);
  executor.runUntilIdle();
  EXPECT_EQ(store->targetLanguage(), "한국어");

  store->setSourceText("안녕하세요. 오늘은 날씨가 정말 좋네요. 우리 같이 공원에 산책하러 갈까요?");
  // Translating again must pick the target anew for the changed text, which is Korean now and so
  // goes to English.
  store->translate();
  executor.runUntilIdle();
  EXPECT_EQ(store->targetLanguage(), "English");
  EXPECT_EQ(repository->translationRequests().back().targetLanguage, "English");
}

TEST_F(TranslationStoreTest, ReceivingAnInvalidSourceChangesNothing) {
  completeFirstTranslation();
  // Checks run before the first write, so neither the source nor the offered target "Deutsch" may
  // replace part of the old state.
  EXPECT_THROW(store->receiveSelection(" \n", std::string("Deutsch"), true), TranslationError);
  EXPECT_THROW(store->receiveSelection(std::string(200001, 'a'), std::nullopt, true), TranslationError);
  EXPECT_EQ(store->sourceText(), "Hallo");
  EXPECT_EQ(store->translatedText(), "Hello");
}

TEST_F(TranslationStoreTest, WritesOfAnEqualValueNotifyNobody) {
  completeFirstTranslation();
  int notifications = 0;
  Subscription subscription = store->observe([&] { ++notifications; });
  // A real change of target would clear the translation, so an equal value has to be recognised
  // before anything is reset.
  store->setTargetLanguage("English");
  store->setSourceText("Hallo");
  store->setRefinementDraft("");
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(store->translatedText(), "Hello");

  store->setRefinementDraft("x");
  EXPECT_EQ(notifications, 1);
}

// A back-end that hands its text handler to the test, which then reports whenever it likes: late, or
// from another thread.
class HandlerCapturingRepository : public TranslationRepository {
 public:
  Task<TranslationResult> translate(ProviderInferenceRequest, TranslationTextHandler onText) override {
    // Kept beyond the call so that a test can report later, even after the attempt was overtaken.
    handler = onText;
    // Holds the attempt open until a test completes the result.
    co_return co_await result.wait();
  }
  TranslationTextHandler handler;
  AsyncValue<TranslationResult> result;
};

// Both arguments are taken by value and so live in the coroutine's frame until the handler has
// finished.
Task<void> report(TranslationTextHandler handler, std::string text) {
  co_await handler(std::move(text));
}

TEST_F(TranslationStoreTest, AStaleTextReportIsDropped) {
  auto capturing = std::make_shared<HandlerCapturingRepository>();
  store = std::make_unique<TranslationStore>(
      executor, capturing, [this] { return selection; },
      [this](const TranslationSelection&) { return isCurrent; },
      [this](const TranslationSelection&) { events.push_back("finished"); },
      [](const TranslationSelection&, const ProviderFailure&) {});
  receive("Hallo");
  executor.runUntilIdle();
  // A copy is needed because the next attempt overwrites the captured handler with its own.
  TranslationTextHandler firstAttempt = capturing->handler;
  spawn(executor, report(firstAttempt, "Hel"));
  executor.runUntilIdle();
  ASSERT_EQ(store->translatedText(), "Hel");

  // A report for a selection that is no longer current is dropped, and clears nothing.
  isCurrent = false;
  // The selection is stale now, but a report may only be dropped for that, unlike the start or the
  // end of an attempt, which clear the store.
  spawn(executor, report(firstAttempt, "Hello"));
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "Hel");
  EXPECT_EQ(store->sourceText(), "Hallo");
  isCurrent = true;

  // A report of an attempt that was overtaken is dropped.
  store->translate();
  executor.runUntilIdle();
  spawn(executor, report(firstAttempt, "Hello"));
  executor.runUntilIdle();
  // Empty because the new attempt has not reported yet; "Hello" from the old handler must not fill
  // the gap.
  EXPECT_EQ(store->translatedText(), "");
  EXPECT_TRUE(store->isWorking());
  EXPECT_THAT(events, ElementsAre("finished"));
}

// Sends the full text together with the length of its beginning that equals the previous report.
// The text stays in this frame while the handler is awaited.
Task<void> report(TranslationTextHandler handler, std::string text, std::size_t unchangedPrefix) {
  co_await handler(StreamedText(text, unchangedPrefix));
}

TEST_F(TranslationStoreTest, ReportsReplaceOnlyWhatFollowsTheirUnchangedPrefix) {
  auto capturing = std::make_shared<HandlerCapturingRepository>();
  store = std::make_unique<TranslationStore>(
      executor, capturing, [this] { return selection; },
      [this](const TranslationSelection&) { return isCurrent; }, [](const TranslationSelection&) {},
      [](const TranslationSelection&, const ProviderFailure&) {});
  receive("Hallo");
  executor.runUntilIdle();
  int notifications = 0;
  Subscription subscription = store->observe([&] { ++notifications; });
  // Sends one report, lets the store take it and returns what is then shown. Reading the handler
  // at each call picks up the current attempt's one.
  const auto send = [&](std::string text, std::size_t unchangedPrefix) {
    spawn(executor, report(capturing->handler, std::move(text), unchangedPrefix));
    executor.runUntilIdle();
    return store->translatedText();
  };

  EXPECT_EQ(send("Hello", 0), "Hello");
  // The first 5 characters, "Hello", stay and " wor" is added. In the next report the first 6,
  // "Hello ", stay and "wor" gives way to "there".
  EXPECT_EQ(send("Hello wor", 5), "Hello wor");
  EXPECT_EQ(send("Hello there", 6), "Hello there");  // a rewritten tail
  EXPECT_EQ(notifications, 3);
  EXPECT_EQ(send("Hello there", 6), "Hello there");  // an equal report tells nobody
  EXPECT_EQ(notifications, 3);

  // A dropped report breaks the chain: the next one, relative to the dropped one, is taken whole.
  isCurrent = false;
  EXPECT_EQ(send("Hello!", 5), "Hello there");
  isCurrent = true;
  // The prefix of 6 refers to the dropped "Hello!". Applied to the "Hello there" still shown, it
  // would keep "Hello " and give "Hello !", so the store has to take the whole text.
  EXPECT_EQ(send("Hello!!", 6), "Hello!!");
}

// A view that showed one version of the text takes the next one's change without comparing texts:
// every change raises the version, and observers already see the kept prefix of that change.
TEST_F(TranslationStoreTest, EveryChangeOfTheTextRaisesItsVersionWithTheKeptPrefix) {
  auto capturing = std::make_shared<HandlerCapturingRepository>();
  store = std::make_unique<TranslationStore>(
      executor, capturing, [this] { return selection; },
      [this](const TranslationSelection&) { return isCurrent; }, [](const TranslationSelection&) {},
      [](const TranslationSelection&, const ProviderFailure&) {});
  // One observed change: the new text, the version it replaced and the length it kept from that
  // version.
  struct Seen {
    std::string text;
    std::uint64_t version;
    std::size_t prefix;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  std::uint64_t lastVersion = store->translatedTextVersion();
  Subscription subscription = store->observe([&] {
    // Observers also hear of changes other than the text; an unchanged version marks those and
    // they are skipped.
    if (store->translatedTextVersion() == lastVersion) return;
    lastVersion = store->translatedTextVersion();
    // Stores the version before the new one. If the version rose by two between notifications, the
    // recorded chain would no longer be consecutive and the comparison would fail.
    seen.push_back({store->translatedText(), lastVersion - 1, store->translatedTextUnchangedPrefix()});
  });
  // Expected versions are counted from here, so the test does not depend on the number a new store
  // begins with.
  const std::uint64_t start = store->translatedTextVersion();
  const auto send = [&](std::string text, std::size_t unchangedPrefix) {
    spawn(executor, report(capturing->handler, std::move(text), unchangedPrefix));
    executor.runUntilIdle();
  };

  receive("Hallo Welt");
  executor.runUntilIdle();
  send("Hello", 0);
  send("Hello wor", 5);
  send("Hello there", 6);  // a rewritten tail keeps only the prefix the report names
  send("Hello there", 6);  // no change, no version
  capturing->result.complete(TranslationResult{"Hello there"});
  executor.runUntilIdle();  // the result equals the streamed text: no change
  ASSERT_TRUE(store->hasCompletedTranslation());
  store->clearSession();  // a replacement keeps nothing
  // Four changes for six steps: the repeated report and the equal final result add none. The
  // clearing comes last and keeps 0 characters.
  EXPECT_EQ(seen, (std::vector<Seen>{{"Hello", start, 0},
                                     {"Hello wor", start + 1, 5},
                                     {"Hello there", start + 2, 6},
                                     {"", start + 3, 0}}));
}

TEST_F(TranslationStoreTest, TextReportedOnAnotherThreadIsShownOnTheMainExecutor) {
  auto capturing = std::make_shared<HandlerCapturingRepository>();
  store = std::make_unique<TranslationStore>(
      executor, capturing, [this] { return selection; }, [](const TranslationSelection&) { return true; },
      [](const TranslationSelection&) {}, [](const TranslationSelection&, const ProviderFailure&) {});
  receive("Hallo");
  executor.runUntilIdle();

  ThreadedExecutor backEnd;
  TaskHandle<void> reported = spawn(backEnd, report(capturing->handler, "Hel"));
  // The main executor has to be driven here, because the report made on the other thread waits for
  // it to show the text.
  ASSERT_TRUE(executor.runUntil([&] { return store->translatedText() == "Hel"; }));
  // The report ends only once the main executor has shown the text.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reported.isDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Checked before the result is taken, so a report that does not end fails the test at the
  // deadline instead of blocking it.
  ASSERT_TRUE(reported.isDone());
  EXPECT_NO_THROW(reported.get());

  capturing->result.complete(TranslationResult{"Hello", std::nullopt, std::nullopt, std::nullopt});
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), "Hello");
}

// Reports `text` from a buffer of its own, freed as soon as the handler call returns.
Task<void> reportFromOwnBuffer(TranslationTextHandler handler, std::string text) {
  // The handler gets a view of this buffer, which lives as long as the coroutine's frame. If the
  // frame ended while the report was still queued, the store would read freed memory.
  auto buffer = std::make_unique<std::string>(std::move(text));
  co_await handler(StreamedText(*buffer));
}

TEST_F(TranslationStoreTest, AReportWhoseTaskIsCancelledWhileItWaitsStillReadsLiveText) {
  auto capturing = std::make_shared<HandlerCapturingRepository>();
  store = std::make_unique<TranslationStore>(
      executor, capturing, [this] { return selection; }, [](const TranslationSelection&) { return true; },
      [](const TranslationSelection&) {}, [](const TranslationSelection&, const ProviderFailure&) {});
  receive("Hallo");
  executor.runUntilIdle();

  // A back-end on an executor of its own: its report crosses to the store's executor and waits there.
  ManualExecutor backEnd;
  // Too long for the inline storage of strings in the common standard libraries, so the characters
  // sit in heap memory that is really released.
  const std::string text(64, 'x');
  TaskHandle<void> reporting = spawn(backEnd, reportFromOwnBuffer(capturing->handler, text));
  backEnd.runUntilIdle();
  // The report is now queued on the store's executor, which has not run. The back-end's executor
  // then runs again to give the cancellation its chance to end the task too early.
  reporting.cancel();
  backEnd.runUntilIdle();
  EXPECT_FALSE(reporting.isDone()) << "the lent text must stay alive until the report has read it";

  // Now the store reads the lent text. Cancelling the report does not withdraw it, so the text is
  // shown.
  executor.runUntilIdle();
  EXPECT_EQ(store->translatedText(), text);
  backEnd.runUntilIdle();
  ASSERT_TRUE(reporting.isDone());
  // The cancellation takes effect once the report is back on its own executor, after the text has
  // been read.
  EXPECT_THROW(reporting.get(), CancelledError);
}

TEST_F(TranslationStoreTest, AClosureThatThrowsInsideAnAttemptIsShownAndTheAttemptStillEnds) {
  struct Case {
    const char* name;
    // Number of the isCurrent call that throws; 0 where one of the callbacks throws instead.
    int isCurrentCall;
    const char* callback;
    std::vector<std::string> events;
  };
  // isCurrent is asked at the start (1), at the streamed report (2) and at the failure (3).
  const Case cases[] = {
      {"isCurrent at the start", 1, "", {"finished"}},
      {"isCurrent at a report", 2, "", {"failed:requestLimit", "finished"}},
      {"isCurrent at the end", 3, "", {"finished"}},
      {"onRequestFailed", 0, "failed", {"failed:requestLimit", "finished"}},
      {"onRequestFinished", 0, "finished", {"failed:requestLimit", "finished"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<ScriptedRepository>();
    store = makeStore();
    events.clear();
    // Calls are numbered per case, so the count has to start again with each new store.
    isCurrentCalls = 0;
    throwingIsCurrentCall = c.isCurrentCall;
    throwingCallback = c.callback;
    Gate gate;
    repository->enqueueTranslation(ScriptedTranslation().text("Hel").pause(gate).fail(
        ProviderFailure::plain(ProviderFailure::Kind::requestLimit)));
    receive("Hallo");
    executor.runUntilIdle();
    gate.open();
    executor.runUntilIdle();

    EXPECT_EQ(events, c.events);
    EXPECT_FALSE(store->isWorking());
    // In each row the closure's exception is what the user sees, even where the provider's request
    // limit was met as well.
    EXPECT_EQ(store->errorMessage(), errorText("translation.refused"));
  }

  // Inside an operation of the caller's, the store completes its change, then the caller gets the
  // exception.
  repository = std::make_shared<ScriptedRepository>();
  repository->setDefaultTranslation(ScriptedTranslation().pause(Gate()));
  store = makeStore();
  events.clear();
  throwingIsCurrentCall = 0;
  throwingCallback = "finished";
  receive("Hallo");
  executor.runUntilIdle();
  ASSERT_TRUE(store->isWorking());
  // The exception reaches the caller, yet the store is no longer working afterwards: the state
  // change is not abandoned half-way.
  EXPECT_THROW(store->cancel(), TranslationError);
  EXPECT_FALSE(store->isWorking());
  // Lets the cancelled task run out; the single event below shows that it does not report the end
  // again.
  executor.runUntilIdle();
  EXPECT_FALSE(store->isWorking());
  EXPECT_EQ(events, (std::vector<std::string>{"finished"}));
}

}  // namespace
}  // namespace glossweave
