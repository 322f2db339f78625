#pragma once

// The translation session's controller. Turns status-item clicks, the menu's reopen entry, selection
// availability reports, application switches, outside presses, quitting source applications,
// provider-connection and authorisation events and the program's other windows coming forward into
// selection captures and popup effects, and owns the context coordinator that keeps the conversations.
// The shell forwards those events and decides nothing about them. It never touches a window: every
// effect leaves through emit() to onPopupEffect, which the application shell installs.
//
// Main executor only. The only tasks are the capture and the reading notice (and each context's copied
// reset); each holds the store weakly and re-checks its ticket when it resumes. Callbacks may call back
// into the store before they return (onObserveSelection and onRetainSource may report a source as
// terminated): no iterator or reference into the contexts is held across them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/executor.h"
#include "base/observable.h"
#include "base/sequence_checker.h"
#include "base/task.h"
#include "base/weak_guard.h"
#include "connections/provider_coordinator.h"
#include "platform/pasteboard.h"
#include "selection/selection_model.h"
#include "session/app_actions.h"
#include "session/app_context_coordinator.h"
#include "session/connection_presentation.h"
#include "session/popup_values.h"
#include "session/selection_capture_state.h"

namespace glossweave {

class AppSessionStore : public Observable {
 public:
  using ActivityProvider = std::function<ApplicationActivitySnapshot()>;
  // Seconds since system start-up: the clock input events are stamped with.
  using UptimeClock = std::function<double()>;

  // The delay the application gives the reading notice.
  static constexpr Duration kReadingNoticeDelay = std::chrono::milliseconds(180);

  // `uptime` defaults to the executor's monotonic clock, which is the system's time since start-up
  // (and the virtual clock under a test executor); the platform stamps input events on the same clock.
  AppSessionStore(Executor& executor, ProviderCoordinator& providers,
                  std::shared_ptr<SelectionReading> selectionReader, ActivityProvider activityProvider,
                  Duration readingNoticeDelay, UptimeClock uptime = {});
  // Cancels the capture and the reading notice.
  ~AppSessionStore();
  AppSessionStore(const AppSessionStore&) = delete;
  AppSessionStore& operator=(const AppSessionStore&) = delete;

  // The executor's monotonic clock in seconds.
  static double uptimeOf(const Executor& executor);
  // Writes the text as the pasteboard's only, plain-text, item; answers whether the desktop took it.
  static std::function<bool(const std::string&)> pasteboardWriter(Pasteboard& pasteboard);

  // Callbacks the application shell installs (all optional; an absent onRetainSource counts as true).
  std::function<void(const PopupEffect&, const std::optional<PopupAnchor>&)> onPopupEffect;
  std::function<bool(const SourceApplicationID&)> onRetainSource;
  std::function<void()> onRefreshSelection;
  std::function<void(const ApplicationActivitySnapshot&)> onObserveSelection;
  std::function<void(SelectionAvailability)> onAvailabilityChanged;
  std::function<void()> onOpenPermissionSettings;
  std::function<void()> onResetConversationSources;
  // Writes a copied translation; answers whether the write was accepted (only then is it "copied").
  std::function<bool(const std::string&)> onCopyToPasteboard = [](const std::string&) { return false; };
  std::function<bool()> isMenuBarInteraction = [] { return false; };

  ProviderCoordinator& providers() const { return providers_; }
  // The popup window's own calls (editor focus, a discarded presentation, observation) go through this;
  // every rule of the session acts through the operations below.
  const AppContextCoordinator& contexts() const { return contexts_; }
  const SelectionCaptureState& capture() const { return capture_; }
  // The frontmost application when the status menu last opened.
  const std::optional<ApplicationActivitySnapshot>& menuActivity() const { return menuActivity_; }
  const SessionPhase& phase() const { return phase_; }
  SelectionAvailability selectionAvailability() const { return selectionAvailability_; }
  bool isReadingSelection() const { return isReadingSelection_; }
  const std::optional<PopupPresentationTicket>& displayedTicket() const { return displayedTicket_; }
  const std::optional<SourceApplicationID>& observedSelectionSource() const {
    return observedSelectionSource_;
  }
  const std::optional<SelectionTarget>& observedTarget() const { return observedTarget_; }
  const std::optional<SelectionTarget>& handoffTarget() const { return handoffTarget_; }
  const std::optional<ApplicationActivitySnapshot>& handoffActivity() const { return handoffActivity_; }
  std::optional<std::uint64_t> selectionRevision(const SourceApplicationID& source) const;
  Duration readingNoticeDelay() const { return readingNoticeDelay_; }

  // Effects and bookkeeping.
  void syncPhase();
  void cancelSelectionCapture(const char* reason);
  bool hasWorkToPreserve() const;
  void popupVisibilityChanged(const PopupPresentationTicket& ticket, bool visible);
  bool acceptsPresentation(const PopupPresentationTicket& ticket,
                           const ApplicationActivitySnapshot& activity);
  void startSelectionObservation();
  void shutdown();

  // Clicks and captures.
  void selectionAvailabilityChanged(SelectionAvailability availability,
                                    const std::optional<SelectionTarget>& target);
  void statusIconClicked(const std::optional<PopupAnchor>& anchor);
  void reopenFromMenu(const PopupAnchor& anchor);

  // Conversation actions.
  TranslationActions translationActions(const Uuid& contextID);
  SelectionNoticeActions selectionNoticeActions(const SelectionNotice& notice);
  void translate(const Uuid& contextID);
  void submitComposer(const Uuid& contextID);
  void copyTranslation(const Uuid& contextID);
  void dismissPopup(const PopupPresentationTicket& ticket);
  void resumePendingTranslations();

  // Application switches, outside interaction, source termination.
  void applicationActivityChanged(const ApplicationActivitySnapshot& activity);
  void externalInteraction();
  void outsidePointerPressed(double time);
  void sourceTerminated(const SourceApplicationID& source);

  // Provider connections and the program's other windows.
  // A connection changed (signed in or out, reconnected, removed): a capture that reads for it ends,
  // its conversations are cleared (an untranslated input carried over when `preservingPendingInput`),
  // and the sources of the remaining conversations are retained afresh.
  void connectionChanged(const ConnectionID& connectionID, bool preservingPendingInput);
  // A browser authorisation started or ended: automatic restoration waits while it runs, and the popup
  // hides when it starts unless a selection is being read.
  void authorizationChanged(bool active);
  // Another window of the program comes forward (the settings window, an update prompt): the capture
  // ends and the popup is put away.
  void hideForOtherWindow(const char* reason);
  // The settings window became the active window: as hideForOtherWindow, except while the popup says
  // that the source closed during its capture (the window manager then gives the front to a window of
  // its choosing, often this one, and the notice is the click's only answer).
  void settingsWindowActivated();
  // The status menu opens while `activity` is frontmost; its reopen entry acts for that application.
  void statusMenuOpening(const ApplicationActivitySnapshot& activity);

  // What the popup window and its views ask of the session.
  // The invocation on screen has keyboard focus.
  void popupFocused(const PopupPresentationTicket& ticket);
  // A presentation was dropped before it was displayed: when it is still the latest, nothing is shown
  // any more (the window is hidden already, so the suspension's effect goes nowhere).
  void popupDiscarded(const PopupPresentationTicket& ticket);
  // Observes the contexts: the notice, the active conversation and what is presented.
  Subscription observeContexts(std::function<void()> onChange);
  // Takes the conversation's pending editor focus request; false when `request` is not the pending one.
  bool consumeEditorFocus(const Uuid& contextID, std::uint64_t request);
  // A conversation's connection as the popup shows it; nothing when no connection has that identifier.
  std::optional<ConnectionPresentation> connectionPresentation(const ConnectionID& connectionID) const;
  // Observes that connection; an empty subscription when there is none.
  Subscription observeConnection(const ConnectionID& connectionID, std::function<void()> onChange) const;
  // Whether a translation on that connection can start now (else the popup shows the connection prompt).
  bool canTranslate(const ConnectionID& connectionID) const { return hasUsableConnection(connectionID); }

 private:
  struct CaptureRequest {
    SelectionTarget target;
    SelectionCaptureTicket ticket;
    std::optional<PopupAnchor> anchor;
    std::optional<std::uint64_t> clickRevision;
    std::optional<Uuid> dismissedID;
  };

  std::optional<Uuid> displayedConversationID() const;
  void preserveSourceIntent();
  void setReadiness(SelectionAvailability availability);
  bool preserveMenuHandoffIfNeeded(const ApplicationActivitySnapshot& activity);
  void emit(const PopupEffect& effect, const std::optional<PopupAnchor>& anchor, const char* reason);
  std::optional<std::uint64_t> currentReadyRevision(const SourceApplicationID& source) const;
  void scheduleReadingNotice(const SelectionCaptureTicket& ticket, const std::optional<PopupAnchor>& anchor);
  void finishCaptureTicket();
  bool retainSource(const SourceApplicationID& source);
  void observeSelection(const ApplicationActivitySnapshot& activity);
  void refreshSelection();
  void completeCapture(const CaptureRequest& request, std::optional<SelectionReadOutcome> outcome);
  void refine(const std::string& instruction, const Uuid& contextID);
  std::shared_ptr<AppConversationContext> currentConversation(const Uuid& contextID) const;
  bool hasUsableConnection(const ConnectionID& connectionID) const;
  void setPhase(SessionPhase phase) { setProperty(phase_, std::move(phase)); }
  double now() const { return uptime_(); }

  static Task<void> runReadingNotice(WeakToken token, AppSessionStore* self, SelectionCaptureTicket ticket,
                                     std::optional<PopupAnchor> anchor, Duration delay);
  static Task<void> runCapture(WeakToken token, AppSessionStore* self,
                               std::shared_ptr<SelectionReading> reader, CaptureRequest request);

  Executor& executor_;
  SequenceChecker sequence_;
  ProviderCoordinator& providers_;
  AppContextCoordinator contexts_;
  SessionPhase phase_ = SessionPhase::closed();
  SelectionAvailability selectionAvailability_ = SelectionAvailability::idle;
  bool isReadingSelection_ = false;
  std::shared_ptr<SelectionReading> selectionReader_;
  ActivityProvider activityProvider_;
  Duration readingNoticeDelay_;
  UptimeClock uptime_;
  SelectionCaptureState capture_;
  std::optional<TaskHandle<void>> captureTask_;
  // The capture a switch of the front cancelled, while its reader still works on it: its source ending
  // meanwhile is why the front changed (a source that closed on the copy key hands the front on before
  // its end is reported), and the click still gets its answer. When the reader ends, whether the source
  // still runs is asked once more.
  std::optional<SelectionCaptureTicket> switchCancelledCapture_;
  std::optional<TaskHandle<void>> readingNoticeTask_;
  std::optional<SourceApplicationID> observedSelectionSource_;
  std::unordered_map<SourceApplicationID, std::uint64_t> selectionRevisionBySource_;
  std::optional<SelectionTarget> observedTarget_;
  std::optional<SelectionTarget> handoffTarget_;
  std::optional<ApplicationActivitySnapshot> handoffActivity_;
  std::optional<PopupPresentationTicket> displayedTicket_;
  std::optional<ApplicationActivitySnapshot> menuActivity_;
  // The snapshot last handed to onObserveSelection: handing over another one makes the selection
  // monitor start afresh, idle and without a target, and it reports that only when it was ready.
  std::optional<ApplicationActivitySnapshot> observationActivity_;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
