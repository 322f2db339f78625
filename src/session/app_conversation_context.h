#pragma once

// One conversation of the popup: the translation of one selection captured from one run of a source
// application, its refinements and replies, and the small presentation state that belongs to it (the
// original-message toggle, the copied flag, the editor focus request, the retention and restoration
// flags). The context coordinator creates, presents and drops contexts; the session store runs the
// user's actions on them. Main executor only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "base/observable.h"
#include "base/uuid.h"
#include "core/domain/connection_id.h"
#include "core/translation/translation_conversation.h"
#include "selection/application_identity.h"

namespace glossweave {

// Whether a conversation's first translation still has to start.
enum class InitialTranslationIntent {
  none,                // nothing waiting (nothing captured yet, already started, or abandoned)
  pending,             // start as soon as the context's connection can serve it
  verifyingSelection,  // held while a new capture of the same source shows whether the text changed
};

class AppConversationContext : public Observable {
 public:
  // How long the copied state is shown after a copy.
  static constexpr Duration kCopiedDuration = std::chrono::milliseconds(1800);

  AppConversationContext(Executor& executor, std::optional<SourceApplicationID> sourceApplication,
                         ConnectionID connectionID, std::unique_ptr<TranslationConversation> conversation);
  // Cancels the copied timer.
  ~AppConversationContext();
  AppConversationContext(const AppConversationContext&) = delete;
  AppConversationContext& operator=(const AppConversationContext&) = delete;

  const Uuid& id() const { return id_; }
  // Absent for the unscoped context.
  const std::optional<SourceApplicationID>& sourceApplication() const { return sourceApplication_; }
  TranslationConversation& conversation() const { return *conversation_; }
  const ConnectionID& connectionID() const { return connectionID_; }

  bool showsOriginalMessage() const { return showsOriginalMessage_; }
  void setShowsOriginalMessage(bool value) { setProperty(showsOriginalMessage_, value); }
  InitialTranslationIntent initialTranslationIntent() const { return initialTranslationIntent_; }
  void setInitialTranslationIntent(InitialTranslationIntent value) {
    setProperty(initialTranslationIntent_, value);
  }
  bool allowsAutomaticRestore() const { return allowsAutomaticRestore_; }
  void setAllowsAutomaticRestore(bool value) { setProperty(allowsAutomaticRestore_, value); }
  bool copied() const { return copied_; }
  std::uint64_t focusRequest() const { return focusRequest_; }
  const std::optional<std::uint64_t>& pendingEditorFocus() const { return pendingEditorFocus_; }
  void setPendingEditorFocus(std::optional<std::uint64_t> value) { setProperty(pendingEditorFocus_, value); }
  // Present only while the conversation is put away for a later click (written by the coordinator).
  const std::optional<bool>& dismissedInputRetention() const { return dismissedInputRetention_; }
  void setDismissedInputRetention(std::optional<bool> value) { setProperty(dismissedInputRetention_, value); }
  bool canRetainSelectedInput() const { return canRetainSelectedInput_; }
  void setCanRetainSelectedInput(bool value) { setProperty(canRetainSelectedInput_, value); }
  const std::optional<std::uint64_t>& capturedSelectionRevision() const { return capturedSelectionRevision_; }
  void setCapturedSelectionRevision(std::optional<std::uint64_t> value) {
    setProperty(capturedSelectionRevision_, value);
  }
  bool hasCopiedTimer() const { return copiedTimer_.isPending(); }

  // Stops a running copied timer and clears the copied state.
  void resetCopied();
  // Shows the copied state until kCopiedDuration after the last copy.
  void didCopy();
  // Asks the composer's editor to take the keyboard focus once.
  void requestEditorFocus();
  // Back to an empty conversation; keeps the identity, the source, the connection and the focus counter.
  void clear();

 private:
  Executor& executor_;
  Uuid id_ = Uuid::random();
  std::optional<SourceApplicationID> sourceApplication_;
  std::unique_ptr<TranslationConversation> conversation_;
  bool showsOriginalMessage_ = false;
  ConnectionID connectionID_;
  InitialTranslationIntent initialTranslationIntent_ = InitialTranslationIntent::none;
  bool allowsAutomaticRestore_;
  bool copied_ = false;
  std::uint64_t focusRequest_ = 0;
  std::optional<std::uint64_t> pendingEditorFocus_;
  std::optional<bool> dismissedInputRetention_;
  bool canRetainSelectedInput_ = false;
  std::optional<std::uint64_t> capturedSelectionRevision_;
  TimerHandle copiedTimer_;
  // Tokens held by the copied timer; die with the context.
  std::shared_ptr<AppConversationContext*> self_ = std::make_shared<AppConversationContext*>(this);
};

}  // namespace glossweave
