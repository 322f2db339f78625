/*
 * Routes a captured selection into the original store and a typed answer into a second, lazily
 * made reply store, and works out from the selection's kind which draft the composer edits. A
 * selection is analysed before it changes any state, then resets the reply side and goes to the
 * original store. Changes in either store are forwarded to this object's observers, because
 * getters such as isWorking() and composerDraft() read the stores directly. Operations that touch
 * several properties hold an Update, so their notifications merge into one.
 */
#include "core/translation/translation_conversation.h"

#include <utility>

#include "base/unicode.h"
#include "core/translation/translation_policy.h"

namespace glossweave {

namespace {

// Maps unknown to reply as well, so a caller that must tell unknown from read-only has to test for
// it first, as updateSelectionKind() does.
TranslationComposerMode modeFor(SelectionTextKind kind) {
  return kind == SelectionTextKind::editable ? TranslationComposerMode::refinement
                                             : TranslationComposerMode::reply;
}

}  // namespace

TranslationConversation::TranslationConversation(std::shared_ptr<TranslationStore> original,
                                                 ReplyStoreFactory makeReplyStore)
    : original_(std::move(original)), makeReplyStore_(std::move(makeReplyStore)) {
  originalSubscription_ = original_->observe([this] { notifyObservers(); });
}

void TranslationConversation::setReplyDraft(std::string draft) {
  setProperty(replyDraft_, std::move(draft));
}

bool TranslationConversation::isWorking() const {
  return original_->isWorking() || (reply_ && reply_->isWorking());
}

TranslationComposerMode TranslationConversation::composerMode() const {
  switch (selectionKind_) {
    case SelectionTextKind::editable:
      return TranslationComposerMode::refinement;
    case SelectionTextKind::readOnly:
      return TranslationComposerMode::reply;
    case SelectionTextKind::unknown:
      break;
  }
  return unclassifiedMode_;
}

// Returns a reference into either a store or this object, so it is valid only until that draft
// changes or the reply store is replaced.
const std::string& TranslationConversation::composerDraft() const {
  return composerMode() == TranslationComposerMode::refinement ? displayedStore().refinementDraft()
                                                               : replyDraft_;
}

void TranslationConversation::setComposerDraft(std::string draft) {
  if (composerMode() == TranslationComposerMode::refinement) {
    displayedStore().setRefinementDraft(std::move(draft));
  } else {
    setReplyDraft(std::move(draft));
  }
}

// Refinement needs a finished translation to work on, while a reply needs only a target language.
bool TranslationConversation::canSubmitComposer() const {
  if (isWorking() || unicode::isBlank(composerDraft())) return false;
  if (composerMode() == TranslationComposerMode::refinement)
    return displayedStore().hasCompletedTranslation();
  return replyTargetLanguage_.has_value();
}

// Looks at the drafts of both modes, not just the one the composer shows. A reply draft counts as
// sent once the reply store holds a completed translation of exactly that text; changing the reply
// language afterwards does not make it unsent.
bool TranslationConversation::hasUnsentDraft() const {
  if (!unicode::isBlank(replyDraft_)) {
    const bool alreadyTranslated =
        reply_ && reply_->sourceText() == replyDraft_ && reply_->hasCompletedTranslation();
    if (!alreadyTranslated) return true;
  }
  if (!unicode::isBlank(original_->refinementDraft())) return true;
  return reply_ && !unicode::isBlank(reply_->refinementDraft());
}

void TranslationConversation::receiveSelection(const TranslationSourceAnalysis& analysis,
                                               SelectionTextKind kind, bool autoStart) {
  Update update = beginUpdate();
  if (reply_) {
    reply_->clearSession();
    setReply(nullptr);
  }
  setProperty(replyDraft_, std::string());
  setProperty(unclassifiedMode_, TranslationComposerMode::reply);
  setProperty(selectionKind_, kind);
  setProperty(replyTargetLanguage_, analysis.replyLanguage);
  original_->receiveSelection(analysis, autoStart);
}

void TranslationConversation::receiveSelection(std::string_view text, SelectionTextKind kind,
                                               bool autoStart) {
  // The analysis is evaluated before the other overload runs, so a rejected text throws while the
  // previous conversation is still intact.
  receiveSelection(TranslationPolicy::analyzeSource(text), kind, autoStart);
}

void TranslationConversation::updateSelectionKind(SelectionTextKind kind) {
  if (kind == selectionKind_) return;
  Update update = beginUpdate();
  // Read before selectionKind_ changes, since composerMode() is derived from it.
  const TranslationComposerMode mode = composerMode();
  // The second test limits the protection to a draft visible in the current mode; unsent text in
  // the other mode does not block the new kind. Example: with "Hi" in the reply draft, read-only
  // turning editable would switch reply to refinement, so the kind becomes unknown and the mode
  // stays reply.
  if (hasUnsentDraft() && !composerDraft().empty()) {
    if (kind == SelectionTextKind::unknown || modeFor(kind) != mode) {
      // Keep the user's text where it is: the composer keeps its mode and offers the choice.
      setProperty(selectionKind_, SelectionTextKind::unknown);
      setProperty(unclassifiedMode_, mode);
      return;
    }
  }
  setProperty(selectionKind_, kind);
  if (kind == SelectionTextKind::unknown) setProperty(unclassifiedMode_, TranslationComposerMode::reply);
}

void TranslationConversation::setUnclassifiedMode(TranslationComposerMode mode) {
  if (selectionKind_ != SelectionTextKind::unknown) return;
  setProperty(unclassifiedMode_, mode);
}

void TranslationConversation::setReplyLanguage(std::optional<std::string> language) {
  if (language && language->empty()) language.reset();
  setProperty(replyTargetLanguage_, std::move(language));
}

void TranslationConversation::setDisplayedLanguage(std::string language) {
  Update update = beginUpdate();
  // Keeps the composer's language in step with the reply store, so that the next translateReply()
  // does not go back to the previous language. The string is copied here because the next line
  // moves it.
  if (reply_) setProperty(replyTargetLanguage_, std::optional<std::string>(language));
  displayedStore().setTargetLanguage(std::move(language));
}

void TranslationConversation::translateReply() {
  if (composerMode() != TranslationComposerMode::reply) return;
  if (isWorking()) return;
  if (!replyTargetLanguage_) return;
  if (unicode::isBlank(replyDraft_)) return;

  Update update = beginUpdate();
  std::shared_ptr<TranslationStore> store = reply_ ? reply_ : makeReplyStore_();
  // Skips a repeated request only if text and language both match and no error is showing; the
  // same draft in another language is translated again.
  if (store->sourceText() == replyDraft_ && store->targetLanguage() == *replyTargetLanguage_ &&
      store->hasCompletedTranslation() && !store->errorMessage()) {
    return;  // this reply has already been translated
  }
  try {
    // Loads the draft without starting, so that a new store is observed and displayed before
    // translate() runs.
    store->receiveSelection(replyDraft_, *replyTargetLanguage_, /*autoStart=*/false);
  } catch (...) {
    // A store made just now is dropped; the error shows where the user is looking.
    displayedStore().presentFailure(std::current_exception());
    return;
  }
  setReply(store);
  store->translate();
}

void TranslationConversation::cancel() {
  Update update = beginUpdate();
  original_->cancel();
  if (reply_) reply_->cancel();
}

void TranslationConversation::clearSession() {
  Update update = beginUpdate();
  original_->clearSession();
  if (reply_) reply_->clearSession();
  setProperty(replyDraft_, std::string());
  setProperty(replyTargetLanguage_, std::optional<std::string>());
  setProperty(selectionKind_, SelectionTextKind::unknown);
  setProperty(unclassifiedMode_, TranslationComposerMode::reply);
  setReply(nullptr);
}

void TranslationConversation::setReply(std::shared_ptr<TranslationStore> store) {
  // Subscribes before the pointer is moved away. The explicit notification below is needed because
  // isShowingReply() and displayedStore() change with no store reporting it.
  replySubscription_ = store ? store->observe([this] { notifyObservers(); }) : Subscription();
  reply_ = std::move(store);
  notifyObservers();
}

}  // namespace glossweave
