#pragma once

// What the popup shows for one captured selection: the translation of the selected text (the original
// store) and, once the user writes an answer, the translation of that answer into the selection's
// language (the reply store), with the rules that decide what the composer does. Editable text is
// refined, read-only text is answered, and for text of unknown kind the user chooses.
//
// Lives on the main executor. Observers are told when a property changes and also whenever either
// store changes, since the derived properties read the stores; an operation that changes several
// (its own properties and a store's) tells them once, at its end.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/observable.h"
#include "core/domain/selection_text_kind.h"
#include "core/domain/translation_composer_mode.h"
#include "core/translation/translation_source_analysis.h"
#include "core/translation/translation_store.h"

namespace glossweave {

class TranslationConversation : public Observable {
 public:
  // Makes a new store for the conversation's own connection; never fails.
  using ReplyStoreFactory = std::function<std::shared_ptr<TranslationStore>()>;

  TranslationConversation(std::shared_ptr<TranslationStore> original, ReplyStoreFactory makeReplyStore);

  TranslationConversation(const TranslationConversation&) = delete;
  TranslationConversation& operator=(const TranslationConversation&) = delete;

  // The translation of the selected text.
  TranslationStore& original() const { return *original_; }
  // The kind of field the current selection came from.
  SelectionTextKind selectionKind() const { return selectionKind_; }
  // The reply composer's text.
  const std::string& replyDraft() const { return replyDraft_; }
  void setReplyDraft(std::string draft);
  // The language name a reply is translated into.
  const std::optional<std::string>& replyTargetLanguage() const { return replyTargetLanguage_; }

  bool isShowingReply() const { return reply_ != nullptr; }
  // The reply store when there is one, else the original: the store whose result the popup shows.
  TranslationStore& displayedStore() const { return reply_ ? *reply_ : *original_; }
  bool isWorking() const;
  TranslationComposerMode composerMode() const;
  // Whether the popup offers the mode picker (the selection's kind is unknown).
  bool allowsModeChoice() const { return selectionKind_ == SelectionTextKind::unknown; }
  // The displayed store's refinement draft in refinement mode, the reply draft in reply mode.
  const std::string& composerDraft() const;
  void setComposerDraft(std::string draft);
  bool canSubmitComposer() const;
  // Whether a draft holds text that has not been sent (work to preserve).
  bool hasUnsentDraft() const;

  // Takes a new selection: drops the reply (clearing it first), empties the reply draft, resets the
  // mode choice and hands the analysis to the original store.
  void receiveSelection(const TranslationSourceAnalysis& analysis, SelectionTextKind kind, bool autoStart);
  // Analyses the text first; throws the analysis's TranslationError, in which case nothing changes.
  void receiveSelection(std::string_view text, SelectionTextKind kind, bool autoStart);
  // The same selection was found to come from another kind of field. A draft the user is writing keeps
  // its composer mode.
  void updateSelectionKind(SelectionTextKind kind);
  // The user's mode choice; ignored unless the selection's kind is unknown.
  void setUnclassifiedMode(TranslationComposerMode mode);
  // Sets the reply language; an empty name counts as none.
  void setReplyLanguage(std::optional<std::string> language);
  // The user picked a language in the popup's language picker.
  void setDisplayedLanguage(std::string language);
  // Translates the reply draft into the reply language in the reply store (made on the first reply).
  void translateReply();
  // Cancels the running request of both stores.
  void cancel();
  // Empties the conversation.
  void clearSession();

 private:
  void setReply(std::shared_ptr<TranslationStore> store);

  std::shared_ptr<TranslationStore> original_;
  ReplyStoreFactory makeReplyStore_;
  SelectionTextKind selectionKind_ = SelectionTextKind::unknown;
  TranslationComposerMode unclassifiedMode_ = TranslationComposerMode::reply;
  std::string replyDraft_;
  std::optional<std::string> replyTargetLanguage_;
  std::shared_ptr<TranslationStore> reply_;
  Subscription originalSubscription_;
  Subscription replySubscription_;
};

}  // namespace glossweave
