#pragma once

// The observable state of one translation of one source text and the refinements asked for after it.
//
// A store runs one attempt at a time against a back-end that it reaches only through closures given at
// construction (the provider connections make every store for one connection). It lives on the main
// executor: every operation, property read and callback runs there. Each attempt carries the revision
// it started under; every completion of the attempt (streamed text, success, failure) compares it with
// the present revision and is dropped when they differ, and also re-checks `isCurrent` with the
// attempt's selection. Every attempt that started reports its end exactly once through
// `onRequestFinished`, unless the store is destroyed first. Each operation and each completion gives
// observers one notification; use from another thread fails at once in debug builds.
//
// The closures `isCurrent`, `onRequestFinished` and `onRequestFailed` are not meant to throw. If one
// does anyway, nothing is lost: inside an attempt's task the attempt still finishes (its
// `onRequestFinished` is still called) and the exception becomes the store's failure, as the errors of
// the selection and repository closures do; inside an operation called by the user of the store
// (translate(), cancel(), ...) the store first completes its own change, then the operation passes
// the exception on to its caller.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/observable.h"
#include "base/sequence_checker.h"
#include "base/task.h"
#include "base/weak_guard.h"
#include "core/domain/provider_failure.h"
#include "core/domain/translation_selection.h"
#include "core/domain/translation_turn.h"
#include "core/ports/translation_repository.h"
#include "core/translation/translation_source_analysis.h"

namespace glossweave {

class TranslationStore : public Observable {
 public:
  // Returns the repository to run the next attempt against, or throws (for example a ProviderFailure
  // of kind authentication when the connection cannot translate). Called on the main executor.
  using RepositoryResolver = std::function<std::shared_ptr<TranslationRepository>()>;
  // Returns the connection's present selection, or throws when the connection cannot translate.
  using SelectionSource = std::function<TranslationSelection()>;
  // Whether the selection still belongs to the connection's present identity.
  using CurrentTest = std::function<bool(const TranslationSelection&)>;
  // Called once for every attempt that started, when it ends.
  using FinishedHandler = std::function<void(const TranslationSelection&)>;
  // Called when a current attempt fails with a ProviderFailure, before its FinishedHandler call.
  using FailedHandler = std::function<void(const TranslationSelection&, const ProviderFailure&)>;

  // `mainExecutor` is the executor the store lives on; attempts run there and streamed text is carried
  // there before it is shown.
  TranslationStore(Executor& mainExecutor, RepositoryResolver repository, SelectionSource selection,
                   CurrentTest isCurrent, FinishedHandler onRequestFinished, FailedHandler onRequestFailed);
  // The same with a fixed repository.
  TranslationStore(Executor& mainExecutor, std::shared_ptr<TranslationRepository> repository,
                   SelectionSource selection, CurrentTest isCurrent, FinishedHandler onRequestFinished,
                   FailedHandler onRequestFailed);
  // Cancels the running attempt without reporting its end.
  ~TranslationStore();

  TranslationStore(const TranslationStore&) = delete;
  TranslationStore& operator=(const TranslationStore&) = delete;

  // The text being translated. Setting a different value (by a caller) forgets the automatic target
  // and clears the translation, its history and the refinement draft.
  const std::string& sourceText() const { return sourceText_; }
  void setSourceText(std::string text);

  // The name of the language to translate into. Setting a different value (by a caller) marks it as
  // chosen by hand and clears the translation, its history and the refinement draft.
  const std::string& targetLanguage() const { return targetLanguage_; }
  void setTargetLanguage(std::string language);

  // What the popup shows: the text streamed so far while an attempt runs, the result after success,
  // the last successful result (or "") after a failure or a cancellation.
  const std::string& translatedText() const { return translatedText_; }
  // Raised by one with every change of `translatedText`.
  std::uint64_t translatedTextVersion() const { return translatedTextVersion_; }
  // How many leading bytes of `translatedText` its last change kept from the text before it: the
  // whole earlier text when a streamed report only appended, 0 when the text was replaced. A view that
  // showed the text of version N - 1 can take version N's change from here without comparing texts.
  std::size_t translatedTextUnchangedPrefix() const { return translatedTextUnchangedPrefix_; }

  // The refinement composer's text.
  const std::string& refinementDraft() const { return refinementDraft_; }
  void setRefinementDraft(std::string draft);

  bool isWorking() const { return isWorking_; }
  // True when `translatedText` is the last successful turn's result.
  bool hasCompletedTranslation() const { return hasCompletedTranslation_; }
  // The instructions of the successful refinements since the last full translation, oldest first.
  const std::vector<std::string>& refinementHistory() const { return refinementHistory_; }

  // The present error's text; wrapped in "translation.refinementFailed" when an earlier successful
  // result stays shown under it.
  std::optional<std::string> errorMessage() const;
  // The present error when it is a ProviderFailure.
  const std::optional<ProviderFailure>& providerFailure() const { return providerFailure_; }

  // Takes a new source with its automatic target; translates at once when `autoStart`.
  void receiveSelection(const TranslationSourceAnalysis& analysis, bool autoStart);
  // Without a target, analyses the text and continues as above; with one, takes it as chosen by hand.
  // Throws the TranslationError of the analysis or the source check (sourceTooLong, emptySource), in
  // which case nothing changes.
  void receiveSelection(std::string_view text, std::optional<std::string> targetLanguage, bool autoStart);

  // Starts a fresh translation of `sourceText` (history dropped, draft kept). Errors become the failure.
  void translate();
  // Starts a refinement of the last successful result; a blank instruction is ignored.
  void refine(std::string_view instruction);
  // Ends the running attempt and shows the last successful result again; nothing when idle.
  void cancel();
  // Empties the store (no source, target "English", no translation, history, draft or failure).
  void clearSession();

  // Shows `error` as the present failure, with the plain message. The conversation uses it for a reply
  // whose source check failed.
  void presentFailure(std::exception_ptr error);

 private:
  struct Attempt {
    std::uint64_t revision;
    TranslationSelection selection;
  };
  struct PresentationFailure {
    std::exception_ptr error;
    bool restoresPrevious;
  };
  struct AttemptContext;
  class Operation;

  void invalidateTranslation(bool clearHistory, bool clearDraft);
  void finishAttempt(std::uint64_t revision);
  void restoreCompletedTranslation();
  void startTranslation(std::optional<std::string> refinement);
  void setFailure(std::exception_ptr error, bool restoresPrevious);
  void clearFailure();
  void setInputs(std::string source, std::string target);

  // Completions of an attempt, called on the main executor by its task.
  bool isAttemptStale(const AttemptContext& context) const;
  // `isCurrent` for the attempt; nothing when it threw (the exception is kept for the attempt's end).
  std::optional<bool> checkCurrent(const AttemptContext& context);
  // Replaces `translatedText` whole; notes the change when it is one.
  void replaceTranslatedText(std::string text);
  void applyStreamedText(const AttemptContext& context, std::string_view text, std::size_t unchangedPrefix);
  void completeAttempt(const AttemptContext& context, std::string text);
  void failAttempt(const AttemptContext& context, std::exception_ptr error);
  void presentCallbackError(const AttemptContext& context);
  // Finishes the attempt and shows an exception a closure threw during it.
  static void endAttempt(const AttemptContext& context);
  static void deliverHere(const AttemptContext& context, const StreamedText& text);

  static Task<void> runAttempt(std::shared_ptr<const AttemptContext> context,
                               std::shared_ptr<TranslationRepository> repository,
                               ProviderInferenceRequest request);
  static Task<void> deliverText(std::shared_ptr<const AttemptContext> context, StreamedText text);

  Executor& executor_;
  SequenceChecker sequence_;
  RepositoryResolver resolveRepository_;
  SelectionSource selection_;
  CurrentTest isCurrent_;
  FinishedHandler onRequestFinished_;
  FailedHandler onRequestFailed_;

  std::string sourceText_;
  std::string targetLanguage_ = "English";
  std::string translatedText_;
  std::string refinementDraft_;
  bool isWorking_ = false;
  bool hasCompletedTranslation_ = false;
  std::vector<std::string> refinementHistory_;
  std::optional<PresentationFailure> failure_;
  std::optional<ProviderFailure> providerFailure_;

  std::optional<Attempt> activeAttempt_;
  TaskHandle<void> translationTask_;
  std::uint64_t revision_ = 0;
  std::vector<TranslationTurn> successfulTurns_;
  bool isUpdatingInputs_ = false;
  bool targetWasManuallySelected_ = false;
  std::optional<std::string> autoDetectedSourceText_;
  // The revision of the attempt whose last report `translatedText_` holds, if it holds one: the next
  // report of that attempt then only replaces what follows its unchanged prefix.
  std::optional<std::uint64_t> streamedRevision_;
  std::uint64_t translatedTextVersion_ = 0;
  std::size_t translatedTextUnchangedPrefix_ = 0;

  // An exception a closure threw during the running operation, passed on when it ends.
  std::exception_ptr callbackError_;
  int operationDepth_ = 0;

  // Declared last so that its tokens die first.
  WeakGuard guard_;
};

}  // namespace glossweave
