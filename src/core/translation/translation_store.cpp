#include "core/translation/translation_store.h"

#include <utility>

#include "base/async_value.h"
#include "base/cancellation.h"
#include "base/exception_as.h"
#include "base/unicode.h"
#include "core/domain/translation_error.h"
#include "core/translation/translation_execution_policy.h"
#include "core/translation/translation_policy.h"
#include "localization/l10n.h"

namespace glossweave {

// What an attempt's task and its text reports need to find their store and tell whether they are
// still wanted. Shared by the task and every report; read and written only on the main executor.
struct TranslationStore::AttemptContext {
  ExecutorRef executorRef;
  Executor* executor;
  WeakToken token;
  TranslationStore* store;
  std::uint64_t revision;
  TranslationSelection selection;
  std::optional<std::string> refinement;
  // The first exception a closure threw during the attempt, shown when the attempt ends.
  mutable std::exception_ptr callbackError;

  TranslationStore* alive() const { return token.isAlive() ? store : nullptr; }
  void keepCallbackError(std::exception_ptr error) const {
    if (!callbackError) callbackError = std::move(error);
  }
};

// One operation called by the store's user. Operations nest; when the outermost ends (after its
// Update has told the observers), an exception a closure threw meanwhile passes on to the caller.
class TranslationStore::Operation {
 public:
  explicit Operation(TranslationStore& store) : store_(store), exceptions_(std::uncaught_exceptions()) {
    ++store_.operationDepth_;
  }
  ~Operation() noexcept(false) {
    if (--store_.operationDepth_ > 0 || !store_.callbackError_) return;
    std::exception_ptr error = std::exchange(store_.callbackError_, nullptr);
    if (std::uncaught_exceptions() == exceptions_) std::rethrow_exception(error);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  TranslationStore& store_;
  int exceptions_;
};

namespace {

std::optional<ProviderFailure> providerFailureOf(const std::exception_ptr& error) {
  const auto* failure = exceptionAs<ProviderFailure>(error);
  return failure ? std::optional(*failure) : std::nullopt;
}

std::exception_ptr translationError(TranslationError::Code code) {
  return std::make_exception_ptr(TranslationError(code));
}

}  // namespace

TranslationStore::TranslationStore(Executor& mainExecutor, RepositoryResolver repository,
                                   SelectionSource selection, CurrentTest isCurrent,
                                   FinishedHandler onRequestFinished, FailedHandler onRequestFailed)
    : executor_(mainExecutor),
      sequence_(mainExecutor),
      resolveRepository_(std::move(repository)),
      selection_(std::move(selection)),
      isCurrent_(std::move(isCurrent)),
      onRequestFinished_(std::move(onRequestFinished)),
      onRequestFailed_(std::move(onRequestFailed)) {}

TranslationStore::TranslationStore(Executor& mainExecutor, std::shared_ptr<TranslationRepository> repository,
                                   SelectionSource selection, CurrentTest isCurrent,
                                   FinishedHandler onRequestFinished, FailedHandler onRequestFailed)
    : TranslationStore(
          mainExecutor, [repository = std::move(repository)] { return repository; }, std::move(selection),
          std::move(isCurrent), std::move(onRequestFinished), std::move(onRequestFailed)) {}

TranslationStore::~TranslationStore() {
  sequence_.check();
  // The task finds its store gone and changes nothing; the attempt's end is not reported.
  if (translationTask_) translationTask_.cancel();
}

void TranslationStore::setSourceText(std::string text) {
  sequence_.check();
  Operation operation(*this);
  Update update = beginUpdate();
  if (!setProperty(sourceText_, std::move(text))) return;
  if (isUpdatingInputs_) return;
  autoDetectedSourceText_.reset();
  invalidateTranslation(/*clearHistory=*/true, /*clearDraft=*/true);
}

void TranslationStore::setTargetLanguage(std::string language) {
  sequence_.check();
  Operation operation(*this);
  Update update = beginUpdate();
  if (!setProperty(targetLanguage_, std::move(language))) return;
  if (isUpdatingInputs_) return;
  autoDetectedSourceText_.reset();
  targetWasManuallySelected_ = true;
  invalidateTranslation(/*clearHistory=*/true, /*clearDraft=*/true);
}

void TranslationStore::setRefinementDraft(std::string draft) {
  sequence_.check();
  setProperty(refinementDraft_, std::move(draft));
}

std::optional<std::string> TranslationStore::errorMessage() const {
  if (!failure_) return std::nullopt;
  std::string message = TranslationError::userMessage(failure_->error);
  if (failure_->restoresPrevious) return L10n::string("translation.refinementFailed", "Errors", message);
  return message;
}

void TranslationStore::setInputs(std::string source, std::string target) {
  isUpdatingInputs_ = true;
  setSourceText(std::move(source));
  setTargetLanguage(std::move(target));
  isUpdatingInputs_ = false;
}

void TranslationStore::receiveSelection(const TranslationSourceAnalysis& analysis, bool autoStart) {
  sequence_.check();
  Operation operation(*this);
  Update update = beginUpdate();
  invalidateTranslation(/*clearHistory=*/true, /*clearDraft=*/true);
  setInputs(analysis.text, analysis.defaultTarget);
  autoDetectedSourceText_ = analysis.text;
  targetWasManuallySelected_ = false;
  if (autoStart) translate();
}

void TranslationStore::receiveSelection(std::string_view text, std::optional<std::string> targetLanguage,
                                        bool autoStart) {
  sequence_.check();
  Operation operation(*this);
  Update update = beginUpdate();
  if (!targetLanguage) {
    receiveSelection(TranslationPolicy::analyzeSource(text), autoStart);
    return;
  }
  TranslationPolicy::validateSource(text);
  invalidateTranslation(/*clearHistory=*/true, /*clearDraft=*/true);
  setInputs(std::string(text), std::move(*targetLanguage));
  autoDetectedSourceText_ = std::string(text);
  targetWasManuallySelected_ = true;
  if (autoStart) translate();
}

void TranslationStore::translate() {
  sequence_.check();
  Operation operation(*this);
  Update update = beginUpdate();
  if (!targetWasManuallySelected_ && autoDetectedSourceText_ != sourceText_) {
    // The automatic target follows the text when it changed since the target was chosen.
    TranslationSourceAnalysis analysis;
    try {
      analysis = TranslationPolicy::analyzeSource(sourceText_);
    } catch (...) {
      setFailure(std::current_exception(), /*restoresPrevious=*/false);
      return;
    }
    invalidateTranslation(/*clearHistory=*/true, /*clearDraft=*/false);
    isUpdatingInputs_ = true;
    setTargetLanguage(std::move(analysis.defaultTarget));
    isUpdatingInputs_ = false;
    autoDetectedSourceText_ = sourceText_;
  } else {
    try {
      TranslationPolicy::validateSource(sourceText_);
    } catch (...) {
      setFailure(std::current_exception(), /*restoresPrevious=*/false);
      return;
    }
    invalidateTranslation(/*clearHistory=*/true, /*clearDraft=*/false);
  }
  startTranslation(std::nullopt);
}

void TranslationStore::refine(std::string_view instruction) {
  sequence_.check();
  Operation operation(*this);
  Update update = beginUpdate();
  std::string_view trimmed = unicode::trimWhitespaceAndNewlines(instruction);
  if (trimmed.empty()) return;
  if (successfulTurns_.empty()) {
    setFailure(translationError(TranslationError::Code::missingTranslation), /*restoresPrevious=*/false);
    return;
  }
  std::string refinement(trimmed);
  invalidateTranslation(/*clearHistory=*/false, /*clearDraft=*/false);
  startTranslation(std::move(refinement));
}

void TranslationStore::cancel() {
  sequence_.check();
  if (!isWorking_) return;
  Operation operation(*this);
  Update update = beginUpdate();
  invalidateTranslation(/*clearHistory=*/false, /*clearDraft=*/false);
  restoreCompletedTranslation();
}

void TranslationStore::clearSession() {
  sequence_.check();
  Operation operation(*this);
  Update update = beginUpdate();
  invalidateTranslation(/*clearHistory=*/true, /*clearDraft=*/true);
  setInputs("", "English");
  targetWasManuallySelected_ = false;
  autoDetectedSourceText_.reset();
}

void TranslationStore::presentFailure(std::exception_ptr error) {
  sequence_.check();
  setFailure(std::move(error), /*restoresPrevious=*/false);
}

void TranslationStore::invalidateTranslation(bool clearHistory, bool clearDraft) {
  // A throwing onRequestFinished must not leave the store half invalidated: its exception passes on
  // once the caller's operation is complete.
  try {
    finishAttempt(revision_);
  } catch (...) {
    if (!callbackError_) callbackError_ = std::current_exception();
  }
  ++revision_;
  if (translationTask_) {
    translationTask_.cancel();
    translationTask_ = {};
  }
  setProperty(isWorking_, false);
  setProperty(hasCompletedTranslation_, false);
  streamedRevision_.reset();
  replaceTranslatedText(std::string());
  clearFailure();
  if (clearHistory) {
    successfulTurns_.clear();
    refinementHistory_.clear();
    notifyObservers();
  }
  if (clearDraft) setProperty(refinementDraft_, std::string());
}

void TranslationStore::finishAttempt(std::uint64_t revision) {
  if (!activeAttempt_ || activeAttempt_->revision != revision) return;
  TranslationSelection selection = std::move(activeAttempt_->selection);
  activeAttempt_.reset();
  if (onRequestFinished_) onRequestFinished_(selection);
}

void TranslationStore::restoreCompletedTranslation() {
  streamedRevision_.reset();
  replaceTranslatedText(successfulTurns_.empty() ? std::string() : successfulTurns_.back().result);
  setProperty(hasCompletedTranslation_, !successfulTurns_.empty());
}

void TranslationStore::setFailure(std::exception_ptr error, bool restoresPrevious) {
  providerFailure_ = providerFailureOf(error);
  failure_ = PresentationFailure{std::move(error), restoresPrevious};
  notifyObservers();
}

void TranslationStore::clearFailure() {
  failure_.reset();
  providerFailure_.reset();
  notifyObservers();
}

void TranslationStore::startTranslation(std::optional<std::string> refinement) {
  TranslationSelection selection;
  ProviderInferenceRequest request;
  std::shared_ptr<TranslationRepository> repository;
  try {
    selection = selection_();
    TranslationExecutionPolicy::validate(selection);
    request.source = sourceText_;
    request.targetLanguage = targetLanguage_;
    request.model = selection.model;
    request.reasoningOptionID = selection.reasoningOptionID;
    request.history = successfulTurns_;
    request.refinement = refinement;
    request.spendingPolicy = selection.spendingPolicy;
    TranslationPolicy::validate(request);
    repository = resolveRepository_();
    if (!repository) throw ProviderFailure::plain(ProviderFailure::Kind::authentication);
  } catch (...) {
    restoreCompletedTranslation();
    setFailure(std::current_exception(), /*restoresPrevious=*/false);
    return;
  }

  setProperty(isWorking_, true);
  activeAttempt_ = Attempt{revision_, selection};
  auto context = std::make_shared<const AttemptContext>(
      AttemptContext{executor_.ref(), &executor_, guard_.token(), this, revision_, std::move(selection),
                     std::move(refinement)});
  translationTask_ =
      spawn(executor_, runAttempt(std::move(context), std::move(repository), std::move(request)));
}

bool TranslationStore::isAttemptStale(const AttemptContext& context) const {
  return context.revision != revision_;
}

std::optional<bool> TranslationStore::checkCurrent(const AttemptContext& context) {
  try {
    return isCurrent_(context.selection);
  } catch (...) {
    context.keepCallbackError(std::current_exception());
    return std::nullopt;
  }
}

void TranslationStore::applyStreamedText(const AttemptContext& context, std::string_view text,
                                         std::size_t unchangedPrefix) {
  if (isAttemptStale(context) || checkCurrent(context) != true) {
    // A dropped report breaks the chain of unchanged prefixes.
    if (streamedRevision_ == context.revision) streamedRevision_.reset();
    return;
  }
  // Reports mostly extend the one before: replace only what follows the unchanged prefix, so each
  // report costs its new piece rather than the whole text.
  const bool continuesShownReport =
      streamedRevision_ == context.revision && unchangedPrefix <= translatedText_.size();
  streamedRevision_ = context.revision;
  if (continuesShownReport) {
    const std::string_view tail = text.substr(unchangedPrefix);
    if (translatedText_.size() == text.size() &&
        std::string_view(translatedText_).substr(unchangedPrefix) == tail) {
      return;  // nothing changed
    }
    translatedText_.resize(unchangedPrefix);
    translatedText_.append(tail);
    ++translatedTextVersion_;
    translatedTextUnchangedPrefix_ = unchangedPrefix;
    notifyObservers();
  } else if (translatedText_ != text) {
    translatedText_.assign(text);
    ++translatedTextVersion_;
    translatedTextUnchangedPrefix_ = 0;
    notifyObservers();
  }
}

void TranslationStore::replaceTranslatedText(std::string text) {
  if (translatedText_ == text) return;
  translatedText_ = std::move(text);
  // Observers read the version with the text: raise it before they are told.
  ++translatedTextVersion_;
  translatedTextUnchangedPrefix_ = 0;
  notifyObservers();
}

void TranslationStore::completeAttempt(const AttemptContext& context, std::string text) {
  if (isAttemptStale(context)) return;
  const std::optional<bool> current = checkCurrent(context);
  if (!current) return;  // shown when the attempt ends
  if (!*current) {
    clearSession();
    return;
  }
  if (unicode::isBlank(text)) {
    failAttempt(context, translationError(TranslationError::Code::emptyResult));
    return;
  }
  Update update = beginUpdate();
  TranslationTurn turn{context.refinement, text};
  streamedRevision_.reset();
  replaceTranslatedText(std::move(text));
  setProperty(hasCompletedTranslation_, true);
  setProperty(isWorking_, false);
  translationTask_ = {};
  successfulTurns_.push_back(std::move(turn));
  if (context.refinement) {
    refinementHistory_.push_back(*context.refinement);
    notifyObservers();
    if (unicode::trimWhitespaceAndNewlines(refinementDraft_) == *context.refinement) {
      setProperty(refinementDraft_, std::string());
    }
  }
}

void TranslationStore::failAttempt(const AttemptContext& context, std::exception_ptr error) {
  if (isAttemptStale(context)) return;
  const std::optional<bool> current = checkCurrent(context);
  if (!current) return;  // shown when the attempt ends
  if (!*current) {
    clearSession();
    return;
  }
  std::optional<ProviderFailure> failure;
  {
    Update update = beginUpdate();
    restoreCompletedTranslation();
    setProperty(isWorking_, false);
    translationTask_ = {};
    if (isCancellation(error)) return;
    failure = providerFailureOf(error);
    setFailure(std::move(error), /*restoresPrevious=*/hasCompletedTranslation_);
  }
  // Called once observers have seen the failure.
  if (failure && onRequestFailed_) onRequestFailed_(context.selection, *failure);
}

void TranslationStore::presentCallbackError(const AttemptContext& context) {
  std::exception_ptr error = std::exchange(context.callbackError, nullptr);
  if (!error) return;
  Update update = beginUpdate();
  if (!isAttemptStale(context) && isWorking_) {
    // The attempt ends here, as a failure with the closure's exception.
    restoreCompletedTranslation();
    setProperty(isWorking_, false);
    translationTask_ = {};
  }
  setFailure(std::move(error), /*restoresPrevious=*/hasCompletedTranslation_);
}

void TranslationStore::endAttempt(const AttemptContext& context) {
  TranslationStore* store = context.alive();
  if (!store) return;
  try {
    store->finishAttempt(context.revision);
  } catch (...) {
    context.keepCallbackError(std::current_exception());
  }
  // The closure may have released the store.
  if ((store = context.alive())) store->presentCallbackError(context);
}

Task<void> TranslationStore::runAttempt(std::shared_ptr<const AttemptContext> context,
                                        std::shared_ptr<TranslationRepository> repository,
                                        ProviderInferenceRequest request) {
  // The store is re-read after every step: a closure or an observer may have released it.
  if (!context->alive()) co_return;
  context->alive()->sequence_.check();
  CancellationToken cancellation = co_await currentCancellation();
  if (context->alive()->isAttemptStale(*context) || cancellation.isCancelled()) {
    endAttempt(*context);
    co_return;
  }
  const std::optional<bool> current = context->alive()->checkCurrent(*context);
  if (current == false) {
    try {
      context->alive()->clearSession();
    } catch (...) {
      context->keepCallbackError(std::current_exception());
    }
    endAttempt(*context);
    co_return;
  }
  if (!current) {
    endAttempt(*context);  // fails the attempt with the closure's exception
    co_return;
  }

  std::optional<TranslationResult> result;
  std::exception_ptr error;
  try {
    TranslationTextHandler onText = [context](StreamedText text) { return deliverText(context, text); };
    result = co_await repository->translate(std::move(request), std::move(onText));
    // A result that arrives after cancellation counts as the cancellation.
    co_await checkCancellation();
  } catch (...) {
    error = std::current_exception();
    result.reset();
  }

  if (!context->alive()) co_return;
  try {
    if (error) {
      context->alive()->failAttempt(*context, std::move(error));
    } else {
      context->alive()->completeAttempt(*context, std::move(result->text));
    }
  } catch (...) {
    context->keepCallbackError(std::current_exception());
  }
  endAttempt(*context);
}

void TranslationStore::deliverHere(const AttemptContext& context, const StreamedText& text) {
  if (TranslationStore* store = context.alive()) {
    store->sequence_.check();
    store->applyStreamedText(context, text.text(), text.unchangedPrefix());
  }
}

Task<void> TranslationStore::deliverText(std::shared_ptr<const AttemptContext> context, StreamedText text) {
  if (Executor::runningOnThisThread() == context->executor) {
    deliverHere(*context, text);
    co_return;
  }
  // Reported from another thread: the report runs on the main executor, and this call returns only
  // once it ran (or was dropped with the executor). That keeps reports in order and the lent text
  // valid while the report reads it, also when the reporting task is cancelled meanwhile: its
  // cancellation takes effect right after. No copy of the text is made, so a long answer stays linear.
  AsyncValue<> applied;
  SettleOnDestroy<> settle(applied);
  context->executorRef.post([context, text, settle = std::move(settle)] {
    deliverHere(*context, text);
    settle.value().complete();
  });
  try {
    co_await applied.waitIgnoringCancellation();
  } catch (const CancelledError&) {
    // The main executor is gone; the report was dropped.
  }
  co_await checkCancellation();
}

}  // namespace glossweave
