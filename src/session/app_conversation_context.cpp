/*
 * Keeps the small presentation state of one conversation and tells observers when it changes. A
 * copy raises the copied flag and starts a timer that lowers it again; a focus request takes a new
 * number that stays pending until somebody resets it. Clearing empties the flags and the
 * conversation together inside one update scope.
 */
#include "session/app_conversation_context.h"

namespace glossweave {

AppConversationContext::AppConversationContext(Executor& executor,
                                               std::optional<SourceApplicationID> sourceApplication,
                                               ConnectionID connectionID,
                                               std::unique_ptr<TranslationConversation> conversation)
    : executor_(executor),
      sourceApplication_(sourceApplication),
      conversation_(std::move(conversation)),
      connectionID_(std::move(connectionID)),
      allowsAutomaticRestore_(sourceApplication.has_value()) {}

AppConversationContext::~AppConversationContext() {
  copiedTimer_.cancel();
}

void AppConversationContext::resetCopied() {
  copiedTimer_.cancel();
  copiedTimer_ = TimerHandle();
  setProperty(copied_, false);
}

void AppConversationContext::didCopy() {
  // As resetCopied() then set, without passing through false (observers would see a change that is
  // none).
  copiedTimer_.cancel();
  setProperty(copied_, true);
  // The timer holds the context weakly: it does nothing once the context is gone.
  std::weak_ptr<AppConversationContext*> weak = self_;
  // Each copy replaces the timer of the one before, so with 1.8 seconds per copy, a second copy
  // made one second after the first keeps the state up until 2.8 seconds after the first.
  copiedTimer_ = executor_.postAfter(kCopiedDuration, [weak] {
    if (auto self = weak.lock()) {
      (*self)->copiedTimer_ = TimerHandle();
      (*self)->setProperty((*self)->copied_, false);
    }
  });
}

void AppConversationContext::requestEditorFocus() {
  Update update = beginUpdate();
  setPropertyAlways(focusRequest_, focusRequest_ + 1);  // unsigned: wraps to 0
  setProperty(pendingEditorFocus_, std::optional(focusRequest_));
}

void AppConversationContext::clear() {
  Update update = beginUpdate();
  setProperty(pendingEditorFocus_, std::nullopt);
  setProperty(dismissedInputRetention_, std::nullopt);
  setProperty(canRetainSelectedInput_, false);
  setProperty(capturedSelectionRevision_, std::nullopt);
  setProperty(initialTranslationIntent_, InitialTranslationIntent::none);
  // A context with a source starts out restorable; once cleared it is not, until somebody allows
  // it again.
  setProperty(allowsAutomaticRestore_, false);
  resetCopied();
  setProperty(showsOriginalMessage_, false);
  conversation_->clearSession();
}

}  // namespace glossweave
