#pragma once

// The conversations of the translation session and the presentation state of the popup: one context
// per running source application (plus at most one for a selection whose source is unknown), which
// conversation or notice is visible under which presentation revision and for which frontmost
// application, and whether automatic restoration is allowed. It never touches the interface: every
// operation that changes what the popup should show answers a PopupEffect for the session store to
// emit. Stale tickets, bundles and focus requests are recognised by revisions and identifiers.
// Main executor only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/executor.h"
#include "base/observable.h"
#include "base/sequence_checker.h"
#include "core/domain/connection_id.h"
#include "core/translation/translation_source_analysis.h"
#include "core/translation/translation_store.h"
#include "session/app_conversation_context.h"
#include "session/popup_values.h"

namespace glossweave {

class AppContextCoordinator : public Observable {
 public:
  using StoreFactory = std::function<std::shared_ptr<TranslationStore>(const ConnectionID&)>;
  using DefaultConnection = std::function<ConnectionID()>;
  using ContextMap = std::unordered_map<SourceApplicationID, std::shared_ptr<AppConversationContext>>;

  AppContextCoordinator(Executor& executor, DefaultConnection defaultConnection, StoreFactory makeStore);
  AppContextCoordinator(const AppContextCoordinator&) = delete;
  AppContextCoordinator& operator=(const AppContextCoordinator&) = delete;

  // State.
  const std::shared_ptr<AppConversationContext>& activeContext() const { return activeContext_; }
  const std::optional<SelectionNotice>& selectionNotice() const { return selectionNotice_; }
  const ContextMap& contexts() const { return contexts_; }
  const std::shared_ptr<AppConversationContext>& unscopedContext() const { return unscopedContext_; }
  std::uint64_t presentationRevision() const { return presentationRevision_; }
  const std::optional<PopupContent>& visibleContent() const { return visibleContent_; }
  const std::optional<std::uint64_t>& visibleActivityRevision() const { return visibleActivityRevision_; }
  const std::optional<ActiveApplication>& visibleActivityApplication() const {
    return visibleActivityApplication_;
  }
  const std::unordered_set<PopupSuspensionReason>& restorationSuspensions() const {
    return restorationSuspensions_;
  }
  std::shared_ptr<AppConversationContext> lastDismissedContext() const {
    return lastDismissedContext_.lock();
  }
  // When the automatic restoration under way began (seconds of uptime), if one is recorded.
  std::optional<double> restorationTransitionStart() const;
  const std::optional<std::uint64_t>& focusedPresentationRevision() const {
    return focusedPresentationRevision_;
  }

  // Queries.
  // The per-source contexts (in no particular order), then the unscoped one.
  std::vector<std::shared_ptr<AppConversationContext>> allContexts() const;
  std::shared_ptr<AppConversationContext> context(const Uuid& id) const;
  bool hasAutomaticRestorationIntent() const;
  // The active context's identifier while the popup shows its conversation.
  std::optional<Uuid> requestedConversationID() const;

  // Selections and notices.
  PopupEffect receiveSelection(const SelectionInvocation& invocation, const ConnectionID& connectionID,
                               std::optional<std::uint64_t> selectionRevision);
  PopupEffect showSelectionIssue(const SelectionIssue& issue, const ApplicationActivitySnapshot& activity);
  PopupEffect prepareForSelection(const std::optional<SourceApplicationID>& source);
  PopupEffect showSelectionRead(const ApplicationActivitySnapshot& activity);
  PopupEffect endSelectionRead();
  PopupEffect dismissNotice(const Uuid& id);
  PopupEffect suspend();
  // Shows a conversation put away for a later click again; none when it was not put away.
  std::optional<PopupEffect> reopenDismissedConversation(AppConversationContext& context,
                                                         const ApplicationActivitySnapshot& activity);
  // Shows a conversation whose text was read again unchanged.
  PopupEffect representConversation(AppConversationContext& context, SelectionTextKind kind,
                                    std::optional<std::uint64_t> selectionRevision,
                                    const ApplicationActivitySnapshot& activity);

  // Translation bookkeeping: a pending first translation counts as started.
  void translationWillStart(const Uuid& contextID);

  // Staleness tests.
  bool acceptsAction(const Uuid& contextID, std::uint64_t revision) const;
  bool acceptsNoticeAction(const Uuid& id, std::uint64_t revision) const;
  bool accepts(const PopupPresentationTicket& ticket, const ApplicationActivitySnapshot& activity) const;

  // Editor focus.
  void focusInvocation(const PopupPresentationTicket& ticket);
  bool consumeEditorFocus(const Uuid& contextID, std::uint64_t request);

  // Restoration, dismissal, re-opening, termination and connection change. `time` is seconds of system
  // uptime, the clock input events are stamped with.
  PopupEffect applicationChanged(const ApplicationActivitySnapshot& activity, double time);
  PopupEffect dismissOutside(double time);
  PopupEffect dismissFromStatusItem(const Uuid& contextID);
  PopupEffect dismiss(const Uuid& contextID);
  PopupEffect reopen(const ApplicationActivitySnapshot& activity);
  std::optional<PopupEffect> reopenObservedSelection(const SourceApplicationID& source,
                                                     const ConnectionID& connectionID,
                                                     std::optional<std::uint64_t> selectionRevision,
                                                     const ApplicationActivitySnapshot& activity);
  std::shared_ptr<AppConversationContext> dismissedConversation(
      const std::optional<SourceApplicationID>& source, const ConnectionID& connectionID) const;
  PopupEffect sourceTerminated(const SourceApplicationID& source);
  PopupEffect clearForConnectionChange(const ConnectionID& connectionID, bool preservingPendingInput);
  void setRestorationSuspended(bool suspended, PopupSuspensionReason reason);

 private:
  struct ConversationResume {
    Uuid contextID;
    bool canRetainSelectedInput = false;
  };
  struct RestorationTransition {
    double startedAt = 0;
    ConversationResume previous;
  };
  struct PendingInput {
    std::optional<SourceApplicationID> source;
    TranslationSourceAnalysis analysis;
    std::string language;
    SelectionTextKind kind = SelectionTextKind::unknown;
  };

  PopupEffect present(const PopupContent& content, const ApplicationActivitySnapshot& activity,
                      PopupDisplayMode mode);
  std::shared_ptr<AppConversationContext> contextForInvocation(
      const std::optional<SourceApplicationID>& source, const std::optional<ConnectionID>& connectionID);
  void activate(const std::shared_ptr<AppConversationContext>& context);
  void resumeInitialTranslationIntent(AppConversationContext& context);
  PopupEffect dismissUserPresentation(const std::optional<ConversationResume>& resume);
  std::optional<PendingInput> pendingInput(AppConversationContext& context) const;
  bool shows(const AppConversationContext& context) const;
  void setNotice(std::optional<SelectionNotice> notice) { setProperty(selectionNotice_, std::move(notice)); }
  void setActive(std::shared_ptr<AppConversationContext> context);
  void insertSuspension(PopupSuspensionReason reason);
  void removeSuspension(PopupSuspensionReason reason);

  Executor& executor_;
  SequenceChecker sequence_;
  std::shared_ptr<AppConversationContext> activeContext_;
  std::optional<SelectionNotice> selectionNotice_;
  ContextMap contexts_;
  std::shared_ptr<AppConversationContext> unscopedContext_;
  std::uint64_t presentationRevision_ = 0;
  std::optional<PopupContent> visibleContent_;
  std::optional<std::uint64_t> visibleActivityRevision_;
  std::optional<ActiveApplication> visibleActivityApplication_;
  std::unordered_set<PopupSuspensionReason> restorationSuspensions_;
  std::weak_ptr<AppConversationContext> lastDismissedContext_;
  std::optional<RestorationTransition> restorationTransition_;
  std::optional<std::uint64_t> focusedPresentationRevision_;
  DefaultConnection defaultConnection_;
  StoreFactory makeStore_;
};

}  // namespace glossweave
