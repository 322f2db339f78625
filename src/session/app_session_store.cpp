/*
 * Turns status icon clicks, application switches, provider changes and popup actions into
 * selection captures, translations and popup effects. A click picks a target and issues a ticket,
 * then starts a coroutine that reads the selection; the outcome is checked against the ticket and
 * given to the context coordinator, whose answer goes out through emit, which also recomputes the
 * phase. A handoff target keeps the source in mind while the menu bar holds the front. Running
 * captures are cancelled before a competing effect is emitted, and pending first translations
 * start only after their conversation was emitted. The state has no locks and relies on the
 * executor that the sequence checker guards.
 */
#include "session/app_session_store.h"

#include "base/cancellation.h"
#include "base/unicode.h"

namespace glossweave {

namespace {

// hasWorkToPreserve walks this list, so a kind left out of it would never be asked whether its
// connection is busy.
constexpr ProviderKind kProviderKinds[] = {ProviderKind::chatGPT, ProviderKind::openRouter,
                                           ProviderKind::ollamaCloud};

// Empty when the frontmost application is not a source. Callers compare the optionals directly, so
// "no source" on both sides counts as no change.
std::optional<SourceApplicationID> sourceOf(const ApplicationActivitySnapshot& activity) {
  return activity.application.isSource() ? activity.application.sourceID() : std::nullopt;
}

}  // namespace

// The provider coordinator is captured by reference and must outlive the store. The default
// connection is looked up at each call, so a changed default takes effect without telling the
// context coordinator.
AppSessionStore::AppSessionStore(Executor& executor, ProviderCoordinator& providers,
                                 std::shared_ptr<SelectionReading> selectionReader,
                                 ActivityProvider activityProvider, Duration readingNoticeDelay,
                                 UptimeClock uptime)
    : executor_(executor),
      sequence_(executor),
      providers_(providers),
      contexts_(
          executor,
          [&providers] {
            ProviderConnectionStore& store = providers.connections();
            return store.connection(store.defaultProvider()).id();
          },
          [&providers](const ConnectionID& id) -> std::shared_ptr<TranslationStore> {
            return providers.makeStore(id);
          }),
      selectionReader_(std::move(selectionReader)),
      activityProvider_(std::move(activityProvider)),
      readingNoticeDelay_(readingNoticeDelay),
      uptime_(uptime ? std::move(uptime) : UptimeClock([&executor] { return uptimeOf(executor); })) {}

// Both coroutines hold a guard token besides the raw store pointer, so one that resumes after this
// point finds the token dead and leaves the store alone.
AppSessionStore::~AppSessionStore() {
  if (captureTask_) captureTask_->cancel();
  if (readingNoticeTask_) readingNoticeTask_->cancel();
}

// Fractions are kept: a monotonic reading of 2500 milliseconds gives 2.5.
double AppSessionStore::uptimeOf(const Executor& executor) {
  return std::chrono::duration<double>(executor.monotonicNow().time_since_epoch()).count();
}

// The returned function keeps a reference, so the pasteboard must outlive it. It answers what the
// write answers.
std::function<bool(const std::string&)> AppSessionStore::pasteboardWriter(Pasteboard& pasteboard) {
  return [&pasteboard](const std::string& text) {
    pasteboard.prepareForNewContents(false);
    return pasteboard.writeItems(
        {PasteboardItem{PasteboardRepresentation{std::string(Pasteboard::plainTextType), text}}});
  };
}

// None until a first availability report for the source was counted, and again after the source
// has terminated.
std::optional<std::uint64_t> AppSessionStore::selectionRevision(const SourceApplicationID& source) const {
  auto found = selectionRevisionBySource_.find(source);
  if (found == selectionRevisionBySource_.end()) return std::nullopt;
  return found->second;
}

// Effects and bookkeeping.

void AppSessionStore::emit(const PopupEffect& effect, const std::optional<PopupAnchor>& anchor, const char*) {
  sequence_.check();
  // A real effect outdates the ticket shown so far; the next one is recorded only when
  // popupVisibilityChanged reports it visible. An effect of none leaves it in place, so a second
  // click still recognises the conversation on screen.
  if (!effect.isNone()) displayedTicket_.reset();
  // The phase is settled before the callback, so a handler that reads it sees the state the effect
  // belongs to. Effects of none are passed on as well.
  syncPhase();
  if (onPopupEffect) onPopupEffect(effect, anchor);
}

// Derives the phase afresh from the coordinator and the reading flag, in a fixed order of rank: a
// notice hides a conversation, and a conversation hides a read that has no notice.
void AppSessionStore::syncPhase() {
  if (const auto& notice = contexts_.selectionNotice()) {
    // The argument tells whether the read is visible: true with its notice on screen, false while
    // it runs silently. A notice that is not a reading one must carry an issue, since it is
    // dereferenced here.
    setPhase(notice->content.isReading() ? SessionPhase::reading(true)
                                         : SessionPhase::notice(*notice->content.issue()));
  } else if (auto id = contexts_.requestedConversationID()) {
    setPhase(SessionPhase::conversation(*id));
  } else if (isReadingSelection_) {
    setPhase(SessionPhase::reading(false));
  } else {
    setPhase(SessionPhase::closed());
  }
}

// Abandons a running capture and emits whatever the end of the read changes in the popup. It can
// be called with nothing running: the cancels are skipped or find no ticket, and the phase is
// still recomputed.
void AppSessionStore::cancelSelectionCapture(const char* reason) {
  sequence_.check();
  // The member is emptied before the cancel, so that code run by the cancellation finds no task
  // here.
  if (readingNoticeTask_) std::exchange(readingNoticeTask_, std::nullopt)->cancel();
  capture_.cancel();
  if (captureTask_) std::exchange(captureTask_, std::nullopt)->cancel();
  setProperty(isReadingSelection_, false);
  contexts_.setRestorationSuspended(false, PopupSuspensionReason::selectionCapture);
  emit(contexts_.endSelectionRead(), std::nullopt, reason);
}

bool AppSessionStore::hasWorkToPreserve() const {
  if (isReadingSelection_) return true;
  ProviderConnectionStore& store = providers_.connections();
  for (ProviderKind kind : kProviderKinds) {
    const ProviderConnection& connection = store.connection(kind);
    if (connection.isConnecting() || connection.isCommitting() || connection.isDisconnecting() ||
        connection.phase() == ProviderConnectionPhase::restoring) {
      return true;
    }
  }
  for (const auto& context : contexts_.allContexts()) {
    // A finished translation does not count as work; only a running one or text still waiting in
    // the composer does.
    if (context->conversation().isWorking() || context->conversation().hasUnsentDraft()) return true;
  }
  return false;
}

void AppSessionStore::popupVisibilityChanged(const PopupPresentationTicket& ticket, bool visible) {
  sequence_.check();
  if (visible) {
    // A ticket that is already refused is not recorded, so a late report about an earlier
    // presentation cannot pass for what is on screen now.
    if (acceptsPresentation(ticket, activityProvider_())) displayedTicket_ = ticket;
  } else if (displayedTicket_ == ticket) {
    // Only the recorded ticket is cleared: if revision 8 is shown and the hiding of revision 7 is
    // reported late, revision 8 stays recorded.
    displayedTicket_.reset();
  }
}

bool AppSessionStore::acceptsPresentation(const PopupPresentationTicket& ticket,
                                          const ApplicationActivitySnapshot& activity) {
  // A reading notice gets a second way to be accepted. If using the menu bar changed the frontmost
  // application, the handoff is admitted first and the capture may then accept the new activity,
  // which the coordinator's own test might refuse. Any other ticket goes straight to the
  // coordinator.
  if (ticket.mode == PopupDisplayMode::selectionRead && capture_.current() &&
      ticket.content.isSelectionNotice() &&
      contexts_.acceptsNoticeAction(ticket.content.id(), ticket.revision)) {
    preserveMenuHandoffIfNeeded(activity);
    if (capture_.current() && capture_.accepts(*capture_.current(), activity)) return true;
  }
  return contexts_.accepts(ticket, activity);
}

// The conversation that is really on screen, not merely asked for. The visible ticket must carry
// the present revision and the coordinator must still request the same conversation; with ticket 7
// and revision 8 the answer is none, and a click is not taken as a toggle.
std::optional<Uuid> AppSessionStore::displayedConversationID() const {
  if (!displayedTicket_ || displayedTicket_->revision != contexts_.presentationRevision() ||
      !displayedTicket_->content.isConversation()) {
    return std::nullopt;
  }
  const Uuid id = displayedTicket_->content.id();
  if (contexts_.requestedConversationID() != id) return std::nullopt;
  return id;
}

void AppSessionStore::preserveSourceIntent() {
  // The first target preserved wins: later calls leave it alone until somebody resets the handoff.
  // If the monitor has given no target, one is made from the source alone.
  if (handoffTarget_ || !observedSelectionSource_) return;
  handoffTarget_ = observedTarget_ ? *observedTarget_ : SelectionTarget::make(*observedSelectionSource_);
}

// The handler hears only changes, so repeated reports of the same availability stop here.
void AppSessionStore::setReadiness(SelectionAvailability availability) {
  if (selectionAvailability_ == availability) return;
  setProperty(selectionAvailability_, availability);
  if (onAvailabilityChanged) onAvailabilityChanged(availability);
}

// Keeps the observed source as the target while a menu bar interaction puts something else in
// front. True means that this happened and that the activity should not be treated as an ordinary
// switch.
bool AppSessionStore::preserveMenuHandoffIfNeeded(const ApplicationActivitySnapshot& activity) {
  if (!isMenuBarInteraction()) return false;
  if (!observedSelectionSource_) return false;
  if (sourceOf(activity) == observedSelectionSource_) return false;
  preserveSourceIntent();
  if (handoffTarget_) handoffActivity_ = activity;
  // A running capture of the same source has to admit the new activity too, or its next acceptance
  // test would fail merely because the menu bar was used.
  if (capture_.current() && handoffTarget_ && handoffTarget_->source == capture_.current()->source) {
    // The ticket is copied out before the capture holding it is changed.
    const SelectionCaptureTicket ticket = *capture_.current();
    capture_.admitMenuHandoff(activity, ticket);
  }
  return true;
}

// Without a handler each source counts as still running. Since sourceTerminated may run inside
// this call, a context looked up before it may be gone afterwards and has to be looked up again.
bool AppSessionStore::retainSource(const SourceApplicationID& source) {
  // The shell may report the source as terminated to this store before it answers.
  return onRetainSource ? onRetainSource(source) : true;
}

void AppSessionStore::observeSelection(const ApplicationActivitySnapshot& activity) {
  if (!onObserveSelection) return;
  // Compared before the new snapshot is stored; the other way round nothing would ever count as
  // fresh.
  const bool fresh = observationActivity_ != activity;
  observationActivity_ = activity;
  onObserveSelection(activity);
  // A new snapshot makes the monitor start again idle and without a target, but it says so only when
  // it was ready; take that state here too, so that neither a target it dropped nor a readiness it
  // never reported is offered for the new application.
  if (fresh) {
    observedTarget_.reset();
    // During a handoff the readiness still describes the preserved source, so it is left as it is.
    if (!handoffTarget_) setReadiness(SelectionAvailability::idle);
  }
}

void AppSessionStore::refreshSelection() {
  if (!onRefreshSelection) return;
  onRefreshSelection();
  // A refresh observes afresh: the monitor's target is gone until it reports again.
  observedTarget_.reset();
}

void AppSessionStore::startSelectionObservation() {
  sequence_.check();
  const ApplicationActivitySnapshot activity = activityProvider_();
  // Set before the observation starts, because selectionAvailabilityChanged files its reports
  // under this source.
  observedSelectionSource_ = sourceOf(activity);
  observeSelection(activity);
}

void AppSessionStore::shutdown() {
  sequence_.check();
  handoffTarget_.reset();
  handoffActivity_.reset();
  observedTarget_.reset();
  displayedTicket_.reset();
  cancelSelectionCapture("shutdown");
  // Bypasses setReadiness, so the handler is told idle even when that was already the value.
  setProperty(selectionAvailability_, SelectionAvailability::idle);
  if (onAvailabilityChanged) onAvailabilityChanged(SelectionAvailability::idle);
  for (const auto& context : contexts_.allContexts()) context->conversation().cancel();
  syncPhase();
}

// Availability, clicks and captures.

std::optional<std::uint64_t> AppSessionStore::currentReadyRevision(const SourceApplicationID& source) const {
  // A revision counts only while its source is the observed one and its selection is ready. In
  // other cases the answer is none, and a click cannot claim to know which selection it was made
  // on.
  if (observedSelectionSource_ != source || selectionAvailability_ != SelectionAvailability::ready)
    return std::nullopt;
  return selectionRevision(source);
}

// Ends a capture whose outcome has arrived. Unlike cancelSelectionCapture it emits nothing,
// because the caller is about to emit the outcome, and it drops the capture task without
// cancelling it, because the call comes from inside that very coroutine.
void AppSessionStore::finishCaptureTicket() {
  if (readingNoticeTask_) std::exchange(readingNoticeTask_, std::nullopt)->cancel();
  capture_.cancel();
  captureTask_.reset();
  setProperty(isReadingSelection_, false);
  contexts_.setRestorationSuspended(false, PopupSuspensionReason::selectionCapture);
}

void AppSessionStore::selectionAvailabilityChanged(SelectionAvailability availability,
                                                   const std::optional<SelectionTarget>& target) {
  sequence_.check();
  // Using the menu bar can disturb the selection report itself, so the target known until now is
  // preserved before the report is looked at.
  if (isMenuBarInteraction() && observedTarget_) preserveSourceIntent();
  // While a handoff lasts, reports change neither the target nor the revision nor the readiness.
  if (handoffTarget_) return;
  if (!observedSelectionSource_) {
    setReadiness(availability);
    return;
  }
  const SourceApplicationID source = *observedSelectionSource_;
  // Each report counts as a new revision, even one with the same availability. A source not seen
  // before starts from 0, so its first report gives 1.
  selectionRevisionBySource_[source] += 1;  // unsigned: wraps to 0
  if (target && target->source == source) {
    observedTarget_ = target;
  } else if (availability == SelectionAvailability::ready) {
    // Ready without a matching target keeps a known target of the same source, which may hold more
    // detail than one made from the source alone.
    if (!observedTarget_ || observedTarget_->source != source)
      observedTarget_ = SelectionTarget::make(source);
  } else {
    observedTarget_.reset();
  }
  setReadiness(availability);
}

void AppSessionStore::statusIconClicked(const std::optional<PopupAnchor>& anchor) {
  sequence_.check();
  // A second click on the shown conversation puts it away.
  if (auto shown = displayedConversationID()) {
    // The capture ends before the dismissal is emitted, so no later outcome can bring the popup
    // back.
    cancelSelectionCapture("status item: toggle off");
    emit(contexts_.dismissFromStatusItem(*shown), std::nullopt, "status item: toggle off");
    return;
  }
  // A click on a shown issue notice dismisses it.
  if (displayedTicket_ && displayedTicket_->revision == contexts_.presentationRevision() &&
      displayedTicket_->content.isSelectionNotice() && !isReadingSelection_ &&
      contexts_.acceptsNoticeAction(displayedTicket_->content.id(), displayedTicket_->revision)) {
    // Copied out, since the cancel below may emit an effect that resets displayedTicket_. A notice
    // of a running read never gets here: that click goes on to the steps below.
    const Uuid notice = displayedTicket_->content.id();
    cancelSelectionCapture("status item: dismiss notice");
    emit(contexts_.dismissNotice(notice), std::nullopt, "status item: dismiss notice");
    return;
  }
  // The activity, the connection and the target.
  const ApplicationActivitySnapshot activity = activityProvider_();
  // Taken once per click, so the lookups below and the ticket all speak of the same connection.
  const SelectionConnectionIntent intent = providers_.connections().selectionCaptureIntent();
  const auto frontmost = sourceOf(activity);
  // The click itself may have changed what is in front. If A was observed and no source is in
  // front now, A becomes the handoff target instead of being lost.
  if (observedSelectionSource_ != frontmost) {
    preserveSourceIntent();
    if (handoffTarget_) handoffActivity_ = activity;
  }
  // The preserved target comes first, then the one the monitor reported, and only then a plain
  // target for the application in front.
  std::optional<SelectionTarget> target = handoffTarget_ ? handoffTarget_ : observedTarget_;
  if (!target && frontmost) target = SelectionTarget::make(*frontmost);

  // Nothing to read: the conversation put away last, else the unavailable notice.
  if (!target) {
    std::shared_ptr<AppConversationContext> dismissed =
        contexts_.dismissedConversation(std::nullopt, intent.connectionID);
    if (dismissed && dismissed->sourceApplication()) {
      // Only the identifier and the source are kept across retainSource, which can remove the
      // context. The second lookup must find the same identifier before anything is shown.
      const Uuid dismissedID = dismissed->id();
      const SourceApplicationID dismissedSource = *dismissed->sourceApplication();
      dismissed.reset();
      if (retainSource(dismissedSource)) {
        std::shared_ptr<AppConversationContext> again =
            contexts_.dismissedConversation(std::nullopt, intent.connectionID);
        if (again && again->id() == dismissedID) {
          if (auto effect = contexts_.reopenDismissedConversation(*again, activity)) {
            cancelSelectionCapture("status item: reopen dismissed");
            emit(*effect, anchor, "status item: reopen dismissed");
            resumePendingTranslations();
            return;
          }
        }
      }
    }
    cancelSelectionCapture("status item: no target");
    // The coordinator is prepared without a source first, then shows the issue; only the second
    // effect carries the anchor.
    emit(contexts_.prepareForSelection(std::nullopt), std::nullopt, "status item: no target");
    emit(contexts_.showSelectionIssue(SelectionIssue::Kind::unavailable, activity), anchor,
         "status item: no target");
    return;
  }

  // An unchanged selection shows its conversation again.
  std::optional<Uuid> dismissedID;
  if (auto dismissed = contexts_.dismissedConversation(target->source, intent.connectionID)) {
    // Remembered before the capture changes the coordinator's state. If the read then finds
    // nothing selected, completeCapture can bring this conversation back.
    dismissedID = dismissed->id();
  }
  const std::optional<std::uint64_t> readyRevision = currentReadyRevision(target->source);
  if (auto effect =
          contexts_.reopenObservedSelection(target->source, intent.connectionID, readyRevision, activity)) {
    // No read is needed on this path, so an earlier one still running is stopped before the
    // conversation appears.
    cancelSelectionCapture("status item: unchanged selection");
    emit(*effect, anchor, "status item: unchanged selection");
    resumePendingTranslations();
    return;
  }

  // A new capture.
  cancelSelectionCapture("status item: new capture");
  // The new click takes over from an earlier capture that a switch had cancelled; left set, the
  // end of that capture's source could still produce a notice.
  switchCancelledCapture_.reset();
  emit(contexts_.prepareForSelection(target->source), std::nullopt, "status item: prepare");
  // The reader may bring the source forward if it is not in front, or if the target names a
  // window. With the source in front, no handoff and no window known, this is false.
  const bool allowsSourceActivation = handoffTarget_.has_value() || frontmost != target->source ||
                                      (target->accessibility && target->accessibility->window());
  capture_.cancel();
  // The ticket fixes what the click was made under: connection, source and frontmost activity. The
  // outcome is used only if it still fits these.
  const SelectionCaptureTicket ticket{capture_.generation(), intent, target->source, activity,
                                      allowsSourceActivation};
  capture_.setCurrent(ticket);
  setProperty(isReadingSelection_, true);
  // Automatic restoration stays off during the read. Both ways a capture can end,
  // cancelSelectionCapture and finishCaptureTicket, lift this again.
  contexts_.setRestorationSuspended(true, PopupSuspensionReason::selectionCapture);
  // Asked once the ticket is current, so a source that turns out to be gone ends the capture
  // before any reader starts.
  if (!retainSource(target->source)) {
    cancelSelectionCapture("status item: source gone");
    handoffTarget_.reset();
    handoffActivity_.reset();
    observedTarget_.reset();
    setReadiness(SelectionAvailability::idle);
    emit(contexts_.showSelectionIssue(SelectionIssue::Kind::unavailable, activity), anchor,
         "status item: source gone");
    return;
  }
  // A positive delay keeps quick reads quiet: with 300 milliseconds, a read that ends after 200
  // cancels the waiting task and no reading notice appears. With zero the notice shows at once.
  if (readingNoticeDelay_ > Duration::zero()) {
    setPhase(SessionPhase::reading(false));
    scheduleReadingNotice(ticket, anchor);
  } else {
    emit(contexts_.showSelectionRead(activity), anchor, "status item: reading notice");
  }
  CaptureRequest request{*target, ticket, anchor, readyRevision, dismissedID};
  // The request is moved into the coroutine, which outlives this call and so may not refer to its
  // locals.
  captureTask_ = spawn(executor_, runCapture(guard_.token(), this, selectionReader_, std::move(request)));
}

void AppSessionStore::scheduleReadingNotice(const SelectionCaptureTicket& ticket,
                                            const std::optional<PopupAnchor>& anchor) {
  readingNoticeTask_ =
      spawn(executor_, runReadingNotice(guard_.token(), this, ticket, anchor, readingNoticeDelay_));
}

// Takes its arguments by value because it sleeps past the end of the call that started it.
Task<void> AppSessionStore::runReadingNotice(WeakToken token, AppSessionStore* self,
                                             SelectionCaptureTicket ticket, std::optional<PopupAnchor> anchor,
                                             Duration delay) {
  try {
    co_await sleepFor(delay);
  } catch (const CancelledError&) {
    co_return;
  }
  // The token is tested before the first use of self, which may have been destroyed during the
  // sleep.
  if (!token.isAlive()) co_return;
  CancellationToken cancellation = co_await currentCancellation();
  // A cancellation can also arrive once the sleep is over but before the coroutine runs again,
  // when no exception is thrown.
  if (cancellation.isCancelled()) co_return;
  // The ticket comparison keeps the task of an earlier click from announcing the read of a later
  // one.
  if (self->capture_.current() == ticket && self->isReadingSelection_) {
    self->emit(self->contexts_.showSelectionRead(ticket.activity), anchor, "reading notice");
  }
}

Task<void> AppSessionStore::runCapture(WeakToken token, AppSessionStore* self,
                                       std::shared_ptr<SelectionReading> reader, CaptureRequest request) {
  std::optional<SelectionReadOutcome> outcome;
  bool failed = false;
  try {
    // Built apart from the await: a by-value aggregate made inside a co_await expression is destroyed
    // twice by g++ 12.
    Task<std::optional<SelectionReadOutcome>> read =
        reader->readSelection(request.target, request.ticket.allowsSourceActivation);
    outcome = co_await std::move(read);
  } catch (...) {
    failed = true;  // a reader reports failures as outcomes; anything else counts as no outcome
  }
  // The catch above swallows a cancellation like any other exception, so it has to be asked for
  // explicitly here.
  CancellationToken cancellation = co_await currentCancellation();
  if (!token.isAlive()) co_return;
  // This stands before the cancellation test on purpose: a capture remembered here has been
  // cancelled, and the test would return first.
  if (self->switchCancelledCapture_ == request.ticket) {
    // The reader may have found the source gone before the desktop told of its end: asking whether it
    // still runs reports that end now, while the click can still be answered.
    self->retainSource(request.ticket.source);
    // Reset only after retainSource, because sourceTerminated, if called from within it, looks at
    // this ticket to decide whether the click still needs an answer.
    self->switchCancelledCapture_.reset();
  }
  if (cancellation.isCancelled()) co_return;
  if (failed) outcome.reset();
  self->completeCapture(request, std::move(outcome));
}

void AppSessionStore::completeCapture(const CaptureRequest& request,
                                      std::optional<SelectionReadOutcome> outcome) {
  sequence_.check();
  const SelectionCaptureTicket& ticket = request.ticket;
  const ApplicationActivitySnapshot activity = activityProvider_();
  // Comes before the staleness test, or a menu bar interaction during the read would make a good
  // outcome look stale.
  preserveMenuHandoffIfNeeded(activity);
  // Staleness: the frontmost application and the connection must still be those the capture was made
  // for. Checked here as well, rather than trusting that a switch or a connection change cancelled it.
  const ProviderConnection* connection = providers_.connections().connection(ticket.intent.connectionID);
  // A removed connection is stale, and so is a changed epoch: a ticket with epoch 3 fails once the
  // connection is at 4. A ticket without an epoch skips that comparison.
  const bool stale = !capture_.accepts(ticket, activity) || !connection ||
                     (ticket.intent.epoch && *ticket.intent.epoch != connection->epoch());
  if (stale) {
    // If a newer click has replaced the ticket, its capture must go on; only the ticket that is
    // still current is cancelled.
    if (capture_.current() == ticket) cancelSelectionCapture("capture: stale");
    return;
  }
  // From here on the capture is over, so each path below has to emit its own answer to the click.
  finishCaptureTicket();
  const std::optional<PopupAnchor>& anchor = request.anchor;
  // No usable outcome.
  if (!outcome || outcome->source != ticket.source || !retainSource(outcome->source)) {
    emit(contexts_.showSelectionIssue(SelectionIssue::Kind::unavailable, activity), anchor,
         "capture: unavailable");
    return;
  }
  // An issue.
  if (const SelectionIssue* issue = outcome->result.issue()) {
    const SelectionIssue found = *issue;
    // An issue ends the handoff and asks for a fresh observation, so the next click does not aim
    // at the same preserved target again.
    handoffTarget_.reset();
    handoffActivity_.reset();
    setReadiness(SelectionAvailability::idle);
    refreshSelection();
    // Nothing selected, but a conversation was put away when the click came: that conversation is
    // shown instead of the issue. The identifier must match, since another one may have been put
    // away during the read.
    if (found.kind() == SelectionIssue::Kind::noSelection && request.dismissedID) {
      auto dismissed = contexts_.dismissedConversation(outcome->source, ticket.intent.connectionID);
      if (dismissed && dismissed->id() == *request.dismissedID) {
        if (auto effect = contexts_.reopenDismissedConversation(*dismissed, activity)) {
          emit(*effect, anchor, "capture: reopen dismissed");
          resumePendingTranslations();
          return;
        }
      }
    }
    emit(contexts_.showSelectionIssue(found, activity), anchor, "capture: issue");
    return;
  }
  // Text: read again unchanged for the same connection, it keeps its conversation.
  const std::string& text = *outcome->result.text();
  std::optional<std::uint64_t> revision;
  // The revision is passed on only if it did not move during the read. With a click at 4 and one
  // report since, the current value is 5, and the conversation is shown without a revision.
  if (request.clickRevision && currentReadyRevision(outcome->source) == request.clickRevision) {
    revision = request.clickRevision;
  }
  auto existing = contexts_.contexts().find(outcome->source);
  if (existing != contexts_.contexts().end()) {
    // Held by a shared pointer of its own, so the context stays alive while the coordinator
    // presents it.
    std::shared_ptr<AppConversationContext> context = existing->second;
    // The comparison ignores how characters are composed: an "é" stored as one code point equals
    // an "e" followed by a combining accent. Empty text never matches and goes on to
    // receiveSelection.
    if (context->connectionID() == ticket.intent.connectionID && !text.empty() &&
        unicode::canonicallyEqual(context->conversation().original().sourceText(), text)) {
      emit(contexts_.representConversation(*context, outcome->textKind, revision, activity), anchor,
           "capture: same text");
      resumePendingTranslations();
      return;
    }
  }
  const SelectionInvocation invocation{text, outcome->source, activity.revision, activity.application,
                                       outcome->textKind};
  const PopupEffect effect = contexts_.receiveSelection(invocation, ticket.intent.connectionID, revision);
  if (effect.isShow() && effect.ticket()->content.isConversation()) {
    std::shared_ptr<AppConversationContext> active = contexts_.activeContext();
    if (active && active->sourceApplication()) {
      // The source is copied and the context released before retainSource, which may remove it. If
      // the source has ended, the effect is dropped, as it would show a conversation that is no
      // longer kept.
      const SourceApplicationID source = *active->sourceApplication();
      active.reset();
      if (!retainSource(source)) return;
    }
    emit(effect, anchor, "capture: conversation");
    resumePendingTranslations();
    return;
  }
  emit(effect, anchor, "capture: notice");
}

void AppSessionStore::reopenFromMenu(const PopupAnchor& anchor) {
  sequence_.check();
  ApplicationActivitySnapshot activity = activityProvider_();
  // Opening the menu can put this program in front. If the revision is still the one recorded at
  // the opening, no other switch came between and the recorded activity is used in its place.
  if (activity.application.isGlossweave() && menuActivity_ && menuActivity_->revision == activity.revision) {
    activity = *menuActivity_;
  }
  cancelSelectionCapture("menu: reopen");
  const PopupEffect effect = contexts_.reopen(activity);
  if (auto active = contexts_.activeContext(); active && active->sourceApplication()) {
    const SourceApplicationID source = *active->sourceApplication();
    active.reset();
    // The source ended, so the effect computed above no longer describes something to show and is
    // not emitted.
    if (!retainSource(source)) return;
  }
  emit(effect, anchor, "menu: reopen");
  resumePendingTranslations();
}

// Conversation actions.

std::shared_ptr<AppConversationContext> AppSessionStore::currentConversation(const Uuid& contextID) const {
  // Accepts only what the present revision shows, so null means that the action came for a
  // conversation that is not on screen.
  if (!contexts_.acceptsAction(contextID, contexts_.presentationRevision())) return nullptr;
  return contexts_.context(contextID);
}

// The connection must still exist and its provider kind must be able to translate; an identifier
// that is no longer known gives false.
bool AppSessionStore::hasUsableConnection(const ConnectionID& connectionID) const {
  const ProviderConnection* connection = providers_.connections().connection(connectionID);
  return connection && providers_.connections().canTranslate(connection->kind());
}

TranslationActions AppSessionStore::translationActions(const Uuid& id) {
  // Fixed when the bundle is made: actions built at revision 7 do nothing once the coordinator is
  // at 8, even for the same conversation.
  const std::uint64_t revision = contexts_.presentationRevision();
  const WeakToken token = guard_.token();
  // Every action acts only for the presentation the bundle was made for.
  auto guarded = [this, token, id, revision](auto action) {
    return [this, token, id, revision, action](auto&&... args) {
      // The token comes first, because these closures may be kept longer than the store and
      // contexts_ may then no longer exist.
      if (!token.isAlive() || !contexts_.acceptsAction(id, revision)) return;
      action(std::forward<decltype(args)>(args)...);
    };
  };
  TranslationActions actions;
  actions.translate = guarded([this, id] { translate(id); });
  actions.setLanguage = guarded([this, id](std::string language) {
    auto context = currentConversation(id);
    if (!context) return;
    // The language is set before translating. It stays set even if translate then declines for
    // want of a usable connection.
    context->conversation().setDisplayedLanguage(std::move(language));
    translate(id);
  });
  actions.cancel = guarded([this, id] {
    if (auto context = currentConversation(id)) context->conversation().displayedStore().cancel();
  });
  actions.copy = guarded([this, id] { copyTranslation(id); });
  actions.hide = guarded([this, id] {
    if (!currentConversation(id)) return;
    cancelSelectionCapture("actions: hide");
    emit(contexts_.dismiss(id), std::nullopt, "actions: hide");
  });
  actions.submitComposer = guarded([this, id] { submitComposer(id); });
  actions.setUnclassifiedMode = guarded([this, id](TranslationComposerMode mode) {
    auto context = currentConversation(id);
    if (!context) return;
    context->conversation().setUnclassifiedMode(mode);
    // Choosing a mode is followed by typing, so the editor is asked to take the focus.
    context->requestEditorFocus();
  });
  actions.setReplyLanguage = guarded([this, id](std::optional<std::string> language) {
    if (auto context = currentConversation(id)) context->conversation().setReplyLanguage(std::move(language));
  });
  return actions;
}

SelectionNoticeActions AppSessionStore::selectionNoticeActions(const SelectionNotice& notice) {
  const std::uint64_t revision = contexts_.presentationRevision();
  const WeakToken token = guard_.token();
  const Uuid id = notice.id;
  // Worked out when the bundle is made. For any other notice the settings action exists but does
  // nothing.
  const bool permission =
      notice.content.isIssue() && notice.content.issue()->kind() == SelectionIssue::Kind::permissionRequired;
  SelectionNoticeActions actions;
  actions.openPermissionSettings = [this, token, id, revision, permission] {
    if (!permission || !token.isAlive() || !contexts_.acceptsNoticeAction(id, revision)) return;
    cancelSelectionCapture("notice: permission settings");
    // The popup is suspended before the handler opens the settings, so the two do not compete for
    // the screen.
    emit(contexts_.suspend(), std::nullopt, "notice: permission settings");
    if (onOpenPermissionSettings) onOpenPermissionSettings();
  };
  actions.hide = [this, token, id, revision] {
    if (!token.isAlive() || !contexts_.acceptsNoticeAction(id, revision)) return;
    cancelSelectionCapture("notice: hide");
    emit(contexts_.dismissNotice(id), std::nullopt, "notice: hide");
  };
  return actions;
}

void AppSessionStore::translate(const Uuid& contextID) {
  sequence_.check();
  auto context = currentConversation(contextID);
  if (!context || !hasUsableConnection(context->connectionID())) return;
  // A second request during running work is ignored, neither queued nor used to restart it.
  if (context->conversation().isWorking()) return;
  // Marked before the start, so resumePendingTranslations does not find the intent pending and
  // start the same translation again.
  contexts_.translationWillStart(contextID);
  // A plain translation leaves the conversation as a direct rendering of the selected text.
  // Refinements and replies set this to false.
  context->setCanRetainSelectedInput(true);
  context->resetCopied();
  context->conversation().displayedStore().translate();
}

void AppSessionStore::refine(const std::string& instruction, const Uuid& contextID) {
  auto context = currentConversation(contextID);
  if (!context || !hasUsableConnection(context->connectionID())) return;
  TranslationConversation& conversation = context->conversation();
  // There must be a finished translation to refine, and nothing else may be running.
  if (!conversation.displayedStore().hasCompletedTranslation() || conversation.isWorking()) return;
  context->setCanRetainSelectedInput(false);
  context->resetCopied();
  conversation.displayedStore().refine(instruction);
}

void AppSessionStore::submitComposer(const Uuid& contextID) {
  sequence_.check();
  auto context = currentConversation(contextID);
  if (!context) return;
  TranslationConversation& conversation = context->conversation();
  // Tested before anything is changed, so an empty or unsuitable draft leaves the pending intent
  // and the flags as they were.
  if (!conversation.canSubmitComposer()) return;
  if (!hasUsableConnection(context->connectionID())) return;
  contexts_.translationWillStart(contextID);
  if (conversation.composerMode() == TranslationComposerMode::reply) {
    context->setCanRetainSelectedInput(false);
    context->resetCopied();
    conversation.translateReply();
  } else {
    // Copied, because refine takes a reference and the store may change its draft while the
    // instruction is still in use.
    const std::string draft = conversation.displayedStore().refinementDraft();
    refine(draft, contextID);
  }
}

void AppSessionStore::copyTranslation(const Uuid& contextID) {
  sequence_.check();
  auto context = currentConversation(contextID);
  if (!context) return;
  TranslationConversation& conversation = context->conversation();
  const TranslationStore& store = conversation.displayedStore();
  // Text that is incomplete, empty or about to be replaced is not copied, and an earlier copied
  // state is left alone.
  if (!store.hasCompletedTranslation() || conversation.isWorking() || store.translatedText().empty()) return;
  const std::string text = store.translatedText();
  // A refused write must not show "Copied": the clipboard does not hold the translation (and the
  // earlier contents were given up when the write began, so an earlier copy is gone too).
  if (onCopyToPasteboard && onCopyToPasteboard(text))
    context->didCopy();
  else
    context->resetCopied();
}

void AppSessionStore::dismissPopup(const PopupPresentationTicket& ticket) {
  sequence_.check();
  // A close that arrives late, for a presentation already replaced, must not close its successor.
  if (ticket.revision != contexts_.presentationRevision()) return;
  const Uuid id = ticket.content.id();
  if (ticket.content.isSelectionNotice()) {
    if (!contexts_.acceptsNoticeAction(id, ticket.revision)) return;
    cancelSelectionCapture("popup: close notice");
    emit(contexts_.dismissNotice(id), std::nullopt, "popup: close notice");
    return;
  }
  if (!currentConversation(id)) return;
  cancelSelectionCapture("popup: close conversation");
  emit(contexts_.dismiss(id), std::nullopt, "popup: close conversation");
}

void AppSessionStore::resumePendingTranslations() {
  sequence_.check();
  // The list is a copy holding shared pointers, so contexts may come and go while translations
  // start.
  for (const auto& context : contexts_.allContexts()) {
    // A context still verifying its selection is passed over; only pending ones start.
    if (context->initialTranslationIntent() != InitialTranslationIntent::pending) continue;
    TranslationStore& original = context->conversation().original();
    // A context skipped here keeps its pending intent, so a later call starts it once the
    // connection is usable.
    if (original.isWorking() || !hasUsableConnection(context->connectionID())) continue;
    // Text made only of spaces and line breaks is not sent, and its intent stays pending.
    if (unicode::trimWhitespaceAndNewlines(original.sourceText()).empty()) continue;
    contexts_.translationWillStart(context->id());
    original.translate();
  }
}

// Application switches, outside interaction, source termination.

void AppSessionStore::applicationActivityChanged(const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  const bool preserved = preserveMenuHandoffIfNeeded(activity);
  // With a conversation on screen and the menu bar in use, nothing is changed, so the click that
  // follows can still put the conversation away.
  if (isMenuBarInteraction() && displayedConversationID()) return;
  if (capture_.current() && !capture_.accepts(*capture_.current(), activity)) {
    // Copied before the cancel clears it. The ticket is remembered so that, if the source ends
    // shortly after, sourceTerminated can still answer the click.
    const SelectionCaptureTicket cancelled = *capture_.current();
    cancelSelectionCapture("switch: capture not accepted");
    switchCancelledCapture_ = cancelled;
  }
  // Neither the menu bar nor this program's own windows replace the observed source; a later click
  // still aims at it.
  if (preserved || activity.application.isGlossweave()) return;
  if (capture_.current() && handoffTarget_ && capture_.accepts(*capture_.current(), activity)) return;
  // The handoff survives as long as its own source is in front, or the very activity it was
  // recorded under. Any other activity is a real switch and ends it.
  if (handoffTarget_ && (handoffTarget_->source == sourceOf(activity) || handoffActivity_ == activity))
    return;
  handoffTarget_.reset();
  handoffActivity_.reset();
  const auto source = sourceOf(activity);
  // A target belongs to its source, so it goes when the source in front differs.
  if (observedSelectionSource_ != source) observedTarget_.reset();
  observedSelectionSource_ = source;
  // May report the new source as terminated (sourceTerminated) before it returns.
  observeSelection(activity);
  const double time = now();
  emit(contexts_.applicationChanged(activity, time), std::nullopt, "switch");
}

void AppSessionStore::externalInteraction() {
  sequence_.check();
  const ApplicationActivitySnapshot activity = activityProvider_();
  const auto source = sourceOf(activity);
  // With no handoff, no capture and the observed source still in front, the interaction changes
  // nothing.
  if (!handoffTarget_ && !capture_.current() && observedSelectionSource_ == source) return;
  const bool hadHandoff = handoffTarget_.has_value();
  handoffTarget_.reset();
  handoffActivity_.reset();
  cancelSelectionCapture("interaction elsewhere");
  if (hadHandoff || observedSelectionSource_ != source) {
    observedTarget_.reset();
    // The readiness described the source left behind, so it must not be offered for the one now in
    // front.
    setReadiness(SelectionAvailability::idle);
  }
  observedSelectionSource_ = source;
  observeSelection(activity);
  // Reports were ignored during the handoff, so what is known of the selection may be old and is
  // asked for again.
  if (hadHandoff) refreshSelection();
  const double time = now();
  emit(contexts_.applicationChanged(activity, time), std::nullopt, "interaction elsewhere");
}

void AppSessionStore::outsidePointerPressed(double time) {
  sequence_.check();
  // A closed popup alone is not reason enough to return: if a restoration is still intended, the
  // press has to reach the coordinator.
  if (phase_ == SessionPhase::closed() && !contexts_.hasAutomaticRestorationIntent()) return;
  cancelSelectionCapture("press outside");
  emit(contexts_.dismissOutside(time), std::nullopt, "press outside");
}

void AppSessionStore::sourceTerminated(const SourceApplicationID& source) {
  sequence_.check();
  // Counting starts over at 1 should reports for the same identifier arrive again.
  selectionRevisionBySource_.erase(source);
  if (observedSelectionSource_ == source) observedSelectionSource_.reset();
  if (observedTarget_ && observedTarget_->source == source) observedTarget_.reset();
  if (handoffTarget_ && handoffTarget_->source == source) {
    handoffTarget_.reset();
    handoffActivity_.reset();
    setReadiness(SelectionAvailability::idle);
  }
  bool captureLost = false;
  // The capture is lost if its source ended, and also if the ended application was the one in
  // front when the click was made, even when another one was being read.
  if (const auto& current = capture_.current();
      current &&
      (current->source == source || current->activity.application == ActiveApplication::source(source))) {
    captureLost = true;
    cancelSelectionCapture("source terminated");
  }
  // A capture that a switch has already cancelled is no longer current, yet its click has had no
  // answer either.
  if (switchCancelledCapture_ && switchCancelledCapture_->source == source) {
    captureLost = true;
    switchCancelledCapture_.reset();
  }
  // The coordinator drops the source's conversation first; the notice comes after, so the removal
  // cannot replace it.
  emit(contexts_.sourceTerminated(source), std::nullopt, "source terminated");
  // The click that began the capture gets its answer: without it, nothing at all would show.
  if (captureLost)
    emit(contexts_.showSelectionIssue(SelectionIssue::sourceClosed(), activityProvider_()), std::nullopt,
         "source terminated: capture lost");
}

// Provider connections and the program's other windows.

void AppSessionStore::connectionChanged(const ConnectionID& connectionID, bool preservingPendingInput) {
  sequence_.check();
  // The capture ends first, so that no effect of the change is emitted while it still runs.
  if (capture_.isAffected(connectionID, preservingPendingInput)) cancelSelectionCapture("connection changed");
  emit(contexts_.clearForConnectionChange(connectionID, preservingPendingInput), std::nullopt,
       "connection changed");
  // The reset comes before the loop, in which each context left over retains its source anew. The
  // other way round the reset would undo those calls.
  if (onResetConversationSources) onResetConversationSources();
  // Retaining may report a source as terminated, which removes its context: iterate over a copy.
  for (const auto& context : contexts_.allContexts()) {
    if (context->sourceApplication()) retainSource(*context->sourceApplication());
  }
}

void AppSessionStore::authorizationChanged(bool active) {
  sequence_.check();
  // Set and lifted symmetrically, while the popup is hidden only at the start; the end of an
  // authorization shows nothing by itself.
  contexts_.setRestorationSuspended(active, PopupSuspensionReason::authorization);
  // A selection being read keeps its notice: the capture goes on beside the browser.
  if (active && !isReadingSelection_) emit(contexts_.suspend(), std::nullopt, "authorization");
}

void AppSessionStore::hideForOtherWindow(const char* reason) {
  sequence_.check();
  // The read is cancelled first, so it cannot bring the popup back over the other window.
  cancelSelectionCapture(reason);
  emit(contexts_.suspend(), std::nullopt, reason);
}

void AppSessionStore::settingsWindowActivated() {
  sequence_.check();
  // The notice that a source has closed stays: the end of that source may be the very reason why
  // this window came forward, and hiding it would leave the click unanswered.
  if (const auto& notice = contexts_.selectionNotice();
      notice && notice->content.isIssue() && notice->content.issue()->isSourceClosed())
    return;
  // The window manager's pick once the source's windows went is a change of front as well: a source
  // ending while the capture's reader still works on it still answers the click.
  const std::optional<SelectionCaptureTicket> running = capture_.current();
  hideForOtherWindow("settings window activated");
  // The copy was taken before the cancel, which leaves no current ticket. It is stored only if a
  // capture ran, so an earlier remembered one is not erased.
  if (running) switchCancelledCapture_ = running;
}

void AppSessionStore::statusMenuOpening(const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  // Recorded for reopenFromMenu, which may find this program in front by the time an entry is
  // chosen.
  menuActivity_ = activity;
  hideForOtherWindow("status menu");
}

// What the popup asks.

void AppSessionStore::popupFocused(const PopupPresentationTicket& ticket) {
  sequence_.check();
  contexts_.focusInvocation(ticket);
}

void AppSessionStore::popupDiscarded(const PopupPresentationTicket& ticket) {
  sequence_.check();
  // The popup is already gone, so the effect is discarded and only the coordinator's state
  // follows. As emit is not used, the phase has to be recomputed by hand below.
  if (ticket.revision == contexts_.presentationRevision()) (void)contexts_.suspend();
  syncPhase();
}

Subscription AppSessionStore::observeContexts(std::function<void()> onChange) {
  return contexts_.observe(std::move(onChange));
}

bool AppSessionStore::consumeEditorFocus(const Uuid& contextID, std::uint64_t request) {
  sequence_.check();
  return contexts_.consumeEditorFocus(contextID, request);
}

std::optional<ConnectionPresentation> AppSessionStore::connectionPresentation(
    const ConnectionID& connectionID) const {
  const ProviderConnection* connection = providers_.connections().connection(connectionID);
  // None for a connection that does not exist, so the caller has to be ready to show nothing.
  if (!connection) return std::nullopt;
  return ConnectionPresentation::of(*connection);
}

Subscription AppSessionStore::observeConnection(const ConnectionID& connectionID,
                                                std::function<void()> onChange) const {
  ProviderConnection* connection = providers_.connections().connection(connectionID);
  // With no such connection the subscription is empty and the callback is never called.
  return connection ? connection->observe(std::move(onChange)) : Subscription();
}

}  // namespace glossweave
