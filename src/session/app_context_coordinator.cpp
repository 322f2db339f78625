/*
 * Keeps one conversation context for each source application and one for invocations without a
 * source, and decides whether the popup shows a conversation, a notice or nothing. An invocation
 * picks or makes a context, sets its flags, makes it the active one and ends in `present`, while
 * dismissals and failed restorations end in `suspend`; the returned PopupEffect tells the caller
 * what to do with the popup. Both of them raise `presentationRevision_`, so tickets and actions
 * made for an earlier presentation no longer match. Automatic restoration needs a context under
 * the source in front, that context's own permission and an empty set of suspensions. The active
 * context outlives hiding, so being active and being visible are separate facts and are tested
 * separately.
 */
#include "session/app_context_coordinator.h"

#include "core/domain/translation_error.h"
#include "core/translation/translation_policy.h"

namespace glossweave {

namespace {

// None when the application in front is not a source, for example when it is this application;
// callers then hide the popup or fall back to another context.
std::optional<SourceApplicationID> sourceOf(const ApplicationActivitySnapshot& activity) {
  return activity.application.isSource() ? activity.application.sourceID() : std::nullopt;
}

}  // namespace

// The default connection is kept as a function and asked when a context is made without a named
// connection, so a default changed later is honoured.
AppContextCoordinator::AppContextCoordinator(Executor& executor, DefaultConnection defaultConnection,
                                             StoreFactory makeStore)
    : executor_(executor),
      sequence_(executor),
      defaultConnection_(std::move(defaultConnection)),
      makeStore_(std::move(makeStore)) {}

// The time at which `applicationChanged` replaced one shown conversation by another, on the clock
// of the time passed to it; none once an invocation or a dismissal from outside has ended that
// transition.
std::optional<double> AppContextCoordinator::restorationTransitionStart() const {
  if (!restorationTransition_) return std::nullopt;
  return restorationTransition_->startedAt;
}

// The result holds shared owners in a vector of its own, so a caller may clear contexts or erase
// them from `contexts_` afterwards without invalidating what it walks over. The one extra place
// reserved is for the context without a source.
std::vector<std::shared_ptr<AppConversationContext>> AppContextCoordinator::allContexts() const {
  std::vector<std::shared_ptr<AppConversationContext>> all;
  all.reserve(contexts_.size() + 1);
  for (const auto& [source, context] : contexts_) all.push_back(context);
  if (unscopedContext_) all.push_back(unscopedContext_);
  return all;
}

// A linear search by identity that includes the context without a source. Null means that the
// coordinator no longer holds the context, as after its source terminated, and callers given an
// old identifier rely on that to do nothing.
std::shared_ptr<AppConversationContext> AppContextCoordinator::context(const Uuid& id) const {
  for (const auto& context : allContexts()) {
    if (context->id() == id) return context;
  }
  return nullptr;
}

// Of the suspensions, only the user's dismissal cancels the intent; under another reason a
// restoration is merely held back. The context without a source is not looked at, because
// `applicationChanged` finds what it restores by source.
bool AppContextCoordinator::hasAutomaticRestorationIntent() const {
  if (restorationSuspensions_.contains(PopupSuspensionReason::userDismissal)) return false;
  for (const auto& [source, context] : contexts_) {
    if (context->allowsAutomaticRestore()) return true;
  }
  return false;
}

// None while a notice covers the active conversation or the popup is hidden, even though
// `activeContext_` is still set.
std::optional<Uuid> AppContextCoordinator::requestedConversationID() const {
  if (activeContext_ && visibleContent_ == PopupContent::conversation(activeContext_->id())) {
    return activeContext_->id();
  }
  return std::nullopt;
}

bool AppContextCoordinator::shows(const AppConversationContext& context) const {
  return visibleContent_ == PopupContent::conversation(context.id());
}

// Compares pointers, not identifiers, and notifies on a real change alone. It leaves
// `visibleContent_` as it is, so a caller that takes away a shown context must also suspend or
// present something else.
void AppContextCoordinator::setActive(std::shared_ptr<AppConversationContext> context) {
  if (activeContext_ == context) return;
  activeContext_ = std::move(context);
  notifyObservers();
}

// The set holds a reason once: inserting it a second time notifies nobody, and one removal lifts
// it however often it was inserted.
void AppContextCoordinator::insertSuspension(PopupSuspensionReason reason) {
  if (restorationSuspensions_.insert(reason).second) notifyObservers();
}

void AppContextCoordinator::removeSuspension(PopupSuspensionReason reason) {
  if (restorationSuspensions_.erase(reason) > 0) notifyObservers();
}

// Contexts and presentation.

std::shared_ptr<AppConversationContext> AppContextCoordinator::contextForInvocation(
    const std::optional<SourceApplicationID>& source, const std::optional<ConnectionID>& connectionID) {
  // A source's context is reused when the caller names no connection or the one it already has.
  // Under another connection it is cleared and replaced: with a context on connection A and a
  // request for B, the code falls through and the assignment to `contexts_[*source]` below puts a
  // new context on B in its place. `activeContext_` may still point to the old one until the
  // caller activates the result.
  if (source) {
    if (auto found = contexts_.find(*source); found != contexts_.end()) {
      std::shared_ptr<AppConversationContext> existing = found->second;
      if (!connectionID || *connectionID == existing->connectionID()) return existing;
      existing->clear();
    }
  }
  const ConnectionID connection = connectionID ? *connectionID : defaultConnection_();
  std::shared_ptr<TranslationStore> original = makeStore_(connection);
  // Copied into a local so that the lambda owns the factory. Capturing the member would tie the
  // conversation's later stores to the lifetime of the coordinator.
  StoreFactory makeStore = makeStore_;
  auto conversation = std::make_unique<TranslationConversation>(
      std::move(original), [makeStore, connection] { return makeStore(connection); });
  auto context =
      std::make_shared<AppConversationContext>(executor_, source, connection, std::move(conversation));
  // Without a source there is nothing to match by, so each such call makes a new context and
  // clears the one before it.
  if (!source) {
    if (unscopedContext_) unscopedContext_->clear();
    unscopedContext_ = context;
  } else {
    contexts_[*source] = context;
  }
  notifyObservers();
  return context;
}

PopupEffect AppContextCoordinator::receiveSelection(const SelectionInvocation& invocation,
                                                    const ConnectionID& connectionID,
                                                    std::optional<std::uint64_t> selectionRevision) {
  sequence_.check();
  Update update = beginUpdate();
  // Where no presentation application is given, the popup counts as shown over the source itself.
  // The two can differ, and `accepts` later compares against the one recorded here.
  const ApplicationActivitySnapshot activity{
      invocation.presentationApplication.value_or(ActiveApplication::source(invocation.sourceApplication)),
      invocation.activityRevision};
  TranslationSourceAnalysis analysis;
  try {
    // The text is analysed before any context is touched: a text the policy rejects becomes an
    // issue notice, and the source's earlier conversation keeps its content.
    analysis = TranslationPolicy::analyzeSource(invocation.text);
  } catch (const TranslationError& error) {
    return showSelectionIssue(SelectionIssue::invalidSource(error), activity);
  }
  setNotice(std::nullopt);
  std::shared_ptr<AppConversationContext> context =
      contextForInvocation(invocation.sourceApplication, connectionID);
  context->conversation().receiveSelection(analysis, invocation.textKind, false);
  // `reopenObservedSelection` compares this revision later to tell whether the source still shows
  // the same selection.
  context->setCapturedSelectionRevision(selectionRevision);
  context->setShowsOriginalMessage(false);
  // Stays pending until `translationWillStart` reports that a translation begins, or a dismissal
  // of this context sets it to none.
  context->setInitialTranslationIntent(InitialTranslationIntent::pending);
  context->setCanRetainSelectedInput(true);
  context->setAllowsAutomaticRestore(true);
  context->resetCopied();
  activate(context);
  context->setPendingEditorFocus(std::nullopt);
  // A new selection ends the record of an earlier dismissal; left in place, it would let
  // `dismissedConversation` offer this context as one the user had put away.
  context->setDismissedInputRetention(std::nullopt);
  return present(PopupContent::conversation(context->id()), activity, PopupDisplayMode::invocation);
}

PopupEffect AppContextCoordinator::showSelectionIssue(const SelectionIssue& issue,
                                                      const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  Update update = beginUpdate();
  SelectionNotice notice{Uuid::random(), SelectionNotice::Content::issue(issue), activity};
  // The identifier is copied first because the notice is moved from on the next line, while the
  // content presented below must name the same notice.
  const Uuid id = notice.id;
  setNotice(std::move(notice));
  // The conversation stays active behind the notice, but its waiting request for the editor's
  // focus is dropped so that it cannot take effect later.
  if (activeContext_) activeContext_->setPendingEditorFocus(std::nullopt);
  return present(PopupContent::selectionNotice(id), activity, PopupDisplayMode::invocation);
}

// Uses the selectionRead mode, so `present` leaves the user's dismissal, the last dismissed
// context and a running restoration transition as they were. A read that finds nothing can then
// end without having lifted the dismissal.
PopupEffect AppContextCoordinator::showSelectionRead(const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  Update update = beginUpdate();
  SelectionNotice notice{Uuid::random(), SelectionNotice::Content::reading(), activity};
  const Uuid id = notice.id;
  setNotice(std::move(notice));
  if (activeContext_) activeContext_->setPendingEditorFocus(std::nullopt);
  return present(PopupContent::selectionNotice(id), activity, PopupDisplayMode::selectionRead);
}

PopupEffect AppContextCoordinator::endSelectionRead() {
  sequence_.check();
  // An issue notice that has replaced the reading one stays: the end of the read must not take
  // away what it reported.
  if (selectionNotice_ && selectionNotice_->content.isReading()) return dismissNotice(selectionNotice_->id);
  return PopupEffect::none();
}

PopupEffect AppContextCoordinator::dismissNotice(const Uuid& id) {
  sequence_.check();
  // A late dismissal with the identifier of a replaced notice changes nothing, so it cannot hide
  // the newer one.
  if (!selectionNotice_ || selectionNotice_->id != id) return PopupEffect::none();
  Update update = beginUpdate();
  setNotice(std::nullopt);
  return suspend();
}

// Hides the popup before a selection is read and puts the affected conversation on hold. Without a
// source that is the active one; for a source with no context yet there is none, and only the
// notice and the popup go.
PopupEffect AppContextCoordinator::prepareForSelection(const std::optional<SourceApplicationID>& source) {
  sequence_.check();
  Update update = beginUpdate();
  setNotice(std::nullopt);
  std::shared_ptr<AppConversationContext> target;
  if (!source) {
    target = activeContext_;
  } else if (auto found = contexts_.find(*source); found != contexts_.end()) {
    target = found->second;
  }
  if (target) {
    target->setAllowsAutomaticRestore(false);
    // A first translation that has not started waits while the selection is checked.
    // `resumeInitialTranslationIntent` makes it pending again if the same conversation is shown
    // after all.
    if (target->initialTranslationIntent() == InitialTranslationIntent::pending) {
      target->setInitialTranslationIntent(InitialTranslationIntent::verifyingSelection);
    }
    target->setCanRetainSelectedInput(false);
  }
  return suspend();
}

// Hides the popup and keeps the active context, so that it can be shown again. The revision rises
// even when nothing was visible, which also voids a ticket whose popup has not appeared yet.
PopupEffect AppContextCoordinator::suspend() {
  sequence_.check();
  Update update = beginUpdate();
  if (activeContext_) activeContext_->setPendingEditorFocus(std::nullopt);
  setPropertyAlways(presentationRevision_, presentationRevision_ + 1);  // unsigned: wraps to 0
  setProperty(visibleContent_, std::nullopt);
  setProperty(visibleActivityRevision_, std::nullopt);
  setProperty(visibleActivityApplication_, std::nullopt);
  return PopupEffect::hide();
}

PopupEffect AppContextCoordinator::present(const PopupContent& content,
                                           const ApplicationActivitySnapshot& activity,
                                           PopupDisplayMode mode) {
  Update update = beginUpdate();
  // An explicit invocation overrides what the user dismissed before and ends the transition
  // between two restored conversations. The restoration and selectionRead modes skip this: a
  // restoration must not lift a suspension, and the transition `applicationChanged` has just
  // recorded must survive its own call to `present`.
  if (mode == PopupDisplayMode::invocation) {
    removeSuspension(PopupSuspensionReason::userDismissal);
    if (!lastDismissedContext_.expired()) {
      lastDismissedContext_.reset();
      notifyObservers();
    }
    if (restorationTransition_) {
      restorationTransition_.reset();
      notifyObservers();
    }
  }
  setPropertyAlways(presentationRevision_, presentationRevision_ + 1);
  setProperty(visibleContent_, std::optional(content));
  setProperty(visibleActivityRevision_, std::optional(activity.revision));
  setProperty(visibleActivityApplication_, std::optional(activity.application));
  // The ticket takes the revision raised above. If that became 8, the ticket is good while the
  // revision is 8, and the next `present` or `suspend` makes it 9 and the ticket stale.
  return PopupEffect::show(PopupPresentationTicket{content, presentationRevision_, activity.revision, mode});
}

std::optional<PopupEffect> AppContextCoordinator::reopenDismissedConversation(
    AppConversationContext& context, const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  // The record is an optional flag: none means the context was not dismissed and nothing is
  // changed, while a held false still reopens the conversation, with its input not retained.
  if (!context.dismissedInputRetention()) return std::nullopt;
  Update update = beginUpdate();
  const bool retention = *context.dismissedInputRetention();
  setNotice(std::nullopt);
  resumeInitialTranslationIntent(context);
  context.setCanRetainSelectedInput(retention);
  context.setAllowsAutomaticRestore(true);
  // The lookup by identifier yields the shared owner that `activate` needs, so the context passed
  // in must still be one the coordinator holds. `this->` is needed because the parameter hides the
  // method of the same name.
  activate(this->context(context.id()));
  context.setPendingEditorFocus(std::nullopt);
  context.setDismissedInputRetention(std::nullopt);
  return present(PopupContent::conversation(context.id()), activity, PopupDisplayMode::invocation);
}

PopupEffect AppContextCoordinator::representConversation(AppConversationContext& context,
                                                         SelectionTextKind kind,
                                                         std::optional<std::uint64_t> selectionRevision,
                                                         const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  Update update = beginUpdate();
  // Shows the existing conversation again for the same text: the kind and the revision are brought
  // up to date, but no new selection is received, so the source text is not replaced.
  context.conversation().updateSelectionKind(kind);
  context.setCapturedSelectionRevision(selectionRevision);
  resumeInitialTranslationIntent(context);
  setNotice(std::nullopt);
  context.setAllowsAutomaticRestore(true);
  activate(this->context(context.id()));
  context.setPendingEditorFocus(std::nullopt);
  context.setDismissedInputRetention(std::nullopt);
  return present(PopupContent::conversation(context.id()), activity, PopupDisplayMode::invocation);
}

void AppContextCoordinator::translationWillStart(const Uuid& contextID) {
  sequence_.check();
  // An identifier that is no longer held is ignored. With the intent at none, a later
  // `resumeInitialTranslationIntent` does not make it pending again.
  if (auto found = context(contextID)) found->setInitialTranslationIntent(InitialTranslationIntent::none);
}

// Staleness.

bool AppContextCoordinator::acceptsAction(const Uuid& contextID, std::uint64_t revision) const {
  // An action made at revision 7 is refused once the popup was hidden or shown anew, since the
  // revision is then at least 8, even if the same conversation is visible again.
  return presentationRevision_ == revision && visibleContent_ == PopupContent::conversation(contextID) &&
         activeContext_ && activeContext_->id() == contextID;
}

bool AppContextCoordinator::acceptsNoticeAction(const Uuid& id, std::uint64_t revision) const {
  return presentationRevision_ == revision && selectionNotice_ && selectionNotice_->id == id &&
         visibleContent_ == PopupContent::selectionNotice(id);
}

bool AppContextCoordinator::accepts(const PopupPresentationTicket& ticket,
                                    const ApplicationActivitySnapshot& activity) const {
  // Nothing below can save a ticket that is not for the latest presentation; the exceptions that
  // follow concern the activity, not the revision.
  if (ticket.revision != presentationRevision_ || visibleContent_ != ticket.content) return false;
  // An issue notice stays while this application itself is in front, whichever activity it was made
  // for; and the notice that the source closed stays whatever comes to the front, until the user puts
  // it away: the source's windows going move the front, often before the notice shows, and the notice
  // is all the user hears of the click.
  const bool issueNotice = ticket.content.isSelectionNotice() && selectionNotice_ &&
                           selectionNotice_->id == ticket.content.id() && selectionNotice_->content.isIssue();
  if (issueNotice &&
      (activity.application.isGlossweave() || selectionNotice_->content.issue()->isSourceClosed()))
    return true;
  // From here on the activity must be the one the ticket was made for, so a switch to another
  // application and back makes the ticket stale when it brought a new activity revision.
  if (ticket.activityRevision != activity.revision) return false;
  if (ticket.content.isSelectionNotice()) {
    if (!selectionNotice_ || selectionNotice_->id != ticket.content.id()) return false;
    return selectionNotice_->activity.application == activity.application &&
           selectionNotice_->activity.revision == ticket.activityRevision;
  }
  if (!activeContext_ || activeContext_->id() != ticket.content.id()) return false;
  // With this application itself in front, a popup the user asked for stays, while a restored one
  // does not: it belongs to the source and was not requested here.
  if (activity.application.isGlossweave()) return ticket.mode == PopupDisplayMode::invocation;
  const auto& source = activeContext_->sourceApplication();
  if (!source) return ticket.mode == PopupDisplayMode::invocation;
  if (activity.application == ActiveApplication::source(*source)) return true;
  // The popup may have been invoked over an application other than the conversation's source. It
  // stays while that application, recorded by `present`, is in front; a restored popup has no such
  // exception.
  if (ticket.mode == PopupDisplayMode::invocation) return visibleActivityApplication_ == activity.application;
  return false;
}

// Editor focus.

void AppContextCoordinator::focusInvocation(const PopupPresentationTicket& ticket) {
  sequence_.check();
  if (ticket.mode != PopupDisplayMode::invocation || ticket.revision != presentationRevision_) return;
  // Focus is requested once per presentation: a second call with the same ticket must not pull the
  // user back into the editor.
  if (focusedPresentationRevision_ == ticket.revision) return;
  // A notice ticket ends here too, since its content cannot equal that of a conversation.
  if (!activeContext_ || ticket.content != PopupContent::conversation(activeContext_->id()) ||
      visibleContent_ != ticket.content) {
    return;
  }
  Update update = beginUpdate();
  setProperty(focusedPresentationRevision_, std::optional(ticket.revision));
  activeContext_->requestEditorFocus();
}

// Hands out a focus request once. The number must equal the pending one, and taking it clears it,
// so a repeated call or one with an older number gets false.
bool AppContextCoordinator::consumeEditorFocus(const Uuid& contextID, std::uint64_t request) {
  sequence_.check();
  if (!activeContext_ || activeContext_->id() != contextID ||
      visibleContent_ != PopupContent::conversation(contextID) ||
      activeContext_->pendingEditorFocus() != request) {
    return false;
  }
  activeContext_->setPendingEditorFocus(std::nullopt);
  return true;
}

// Restoration, dismissal, re-opening.

void AppContextCoordinator::activate(const std::shared_ptr<AppConversationContext>& context) {
  Update update = beginUpdate();
  // Done before the switch, while `activeContext_` is still the context being left. When the same
  // context is activated again, its own request is dropped as well.
  if (activeContext_) activeContext_->setPendingEditorFocus(std::nullopt);
  setActive(context);
}

void AppContextCoordinator::resumeInitialTranslationIntent(AppConversationContext& context) {
  // An intent of none stays none, so that showing a conversation again does not start a
  // translation that has already begun or been given up.
  if (context.initialTranslationIntent() == InitialTranslationIntent::verifyingSelection) {
    context.setInitialTranslationIntent(InitialTranslationIntent::pending);
  }
}

// Follows the front application: the popup is hidden unless the new source has a context that may
// be restored. This application coming to the front changes nothing, so using the popup or the
// settings does not hide the conversation.
PopupEffect AppContextCoordinator::applicationChanged(const ApplicationActivitySnapshot& activity,
                                                      double time) {
  sequence_.check();
  if (activity.application.isGlossweave()) return PopupEffect::none();
  if (selectionNotice_ && visibleContent_ == PopupContent::selectionNotice(selectionNotice_->id) &&
      selectionNotice_->activity == activity) {
    return PopupEffect::none();
  }
  // That the source closed stays until the user puts it away: the front changes by itself as the
  // source's windows go, and the notice, once put away by that, was never seen.
  if (selectionNotice_ && visibleContent_ == PopupContent::selectionNotice(selectionNotice_->id) &&
      selectionNotice_->content.issue() && selectionNotice_->content.issue()->isSourceClosed()) {
    // Copied because `showSelectionIssue` replaces the notice this issue lives in. The new notice
    // carries the new activity and a new identifier.
    const SelectionIssue closed = *selectionNotice_->content.issue();
    return showSelectionIssue(closed, activity);
  }
  Update update = beginUpdate();
  setNotice(std::nullopt);
  if (!restorationSuspensions_.empty()) return suspend();
  const auto source = sourceOf(activity);
  if (!source) return suspend();
  auto found = contexts_.find(*source);
  if (found == contexts_.end() || !found->second->allowsAutomaticRestore()) return suspend();
  std::shared_ptr<AppConversationContext> restored = found->second;
  // A repeated report of the same activity must not raise the revision, or it would void the
  // ticket of the popup already on screen.
  if (shows(*restored) && visibleActivityRevision_ == activity.revision) return PopupEffect::none();
  // Recorded before `activate` replaces `activeContext_`. When the popup changes from conversation
  // A to B, a press made before the change but handled after it was aimed at A, and
  // `dismissOutside` uses this record to dismiss A.
  if (activeContext_ && activeContext_->id() != restored->id() && shows(*activeContext_)) {
    restorationTransition_ = RestorationTransition{
        time, ConversationResume{activeContext_->id(), activeContext_->canRetainSelectedInput()}};
    notifyObservers();
  }
  activate(restored);
  restored->setPendingEditorFocus(std::nullopt);
  return present(PopupContent::conversation(restored->id()), activity, PopupDisplayMode::restoration);
}

// Holds back every restoration until the next invocation. The context in `resume` is remembered
// for reopening together with its retention flag; with none given, the popup is put away without
// such a record.
PopupEffect AppContextCoordinator::dismissUserPresentation(const std::optional<ConversationResume>& resume) {
  Update update = beginUpdate();
  insertSuspension(PopupSuspensionReason::userDismissal);
  setNotice(std::nullopt);
  if (resume) {
    if (auto dismissed = context(resume->contextID)) {
      lastDismissedContext_ = dismissed;
      notifyObservers();
      dismissed->setDismissedInputRetention(resume->canRetainSelectedInput);
      dismissed->setAllowsAutomaticRestore(false);
      dismissed->setPendingEditorFocus(std::nullopt);
    }
  }
  // After a transition the active context is not the one in `resume`, so both must lose their
  // permission to be restored; otherwise the other would return once the suspension is lifted.
  if (activeContext_) {
    activeContext_->setAllowsAutomaticRestore(false);
    activeContext_->setPendingEditorFocus(std::nullopt);
  }
  return suspend();
}

PopupEffect AppContextCoordinator::dismissFromStatusItem(const Uuid& contextID) {
  sequence_.check();
  if (!activeContext_ || activeContext_->id() != contextID || !shows(*activeContext_))
    return PopupEffect::none();
  return dismissUserPresentation(ConversationResume{contextID, activeContext_->canRetainSelectedInput()});
}

PopupEffect AppContextCoordinator::dismissOutside(double time) {
  sequence_.check();
  Update update = beginUpdate();
  std::optional<ConversationResume> resume;
  // With a transition at 12.0, a press at 11.9 or exactly 12.0 dismisses the previous
  // conversation, and one at 12.5 the active one. A notice in front leaves `resume` empty, because
  // the press then put away the notice and not a conversation.
  if (!selectionNotice_ && restorationTransition_ && time <= restorationTransition_->startedAt &&
      context(restorationTransition_->previous.contextID)) {
    resume = restorationTransition_->previous;
  } else if (!selectionNotice_ && activeContext_ &&
             (shows(*activeContext_) || activeContext_->allowsAutomaticRestore())) {
    resume = ConversationResume{activeContext_->id(), activeContext_->canRetainSelectedInput()};
  }
  if (restorationTransition_) {
    restorationTransition_.reset();
    notifyObservers();
  }
  return dismissUserPresentation(resume);
}

// Goes further than the user's dismissal: it cancels the request, gives up the first translation
// and drops the retention record, so `dismissedConversation` will not offer the context. The
// context stays held, and no suspension is added, so those of other applications can still be
// restored.
PopupEffect AppContextCoordinator::dismiss(const Uuid& contextID) {
  sequence_.check();
  std::shared_ptr<AppConversationContext> dismissed = context(contextID);
  if (!dismissed) return PopupEffect::none();
  Update update = beginUpdate();
  dismissed->setAllowsAutomaticRestore(false);
  dismissed->setDismissedInputRetention(std::nullopt);
  dismissed->setInitialTranslationIntent(InitialTranslationIntent::none);
  dismissed->setCanRetainSelectedInput(false);
  dismissed->setPendingEditorFocus(std::nullopt);
  dismissed->conversation().cancel();
  if (activeContext_ && activeContext_->id() == contextID) return suspend();
  return PopupEffect::none();
}

// Chooses in order: the context of the source in front, the active one when this application is in
// front, the one without a source, and last a new one on the default connection. The popup
// therefore shows a conversation in each case.
PopupEffect AppContextCoordinator::reopen(const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  Update update = beginUpdate();
  setNotice(std::nullopt);
  const auto source = sourceOf(activity);
  std::shared_ptr<AppConversationContext> chosen;
  if (source) {
    if (auto found = contexts_.find(*source); found != contexts_.end()) chosen = found->second;
  }
  if (!chosen && activity.application.isGlossweave() && activeContext_) chosen = activeContext_;
  if (!chosen && unscopedContext_) chosen = unscopedContext_;
  if (!chosen) chosen = contextForInvocation(source, std::nullopt);
  // A context without a source cannot be found by `applicationChanged`, so it gets no permission
  // to be restored.
  chosen->setAllowsAutomaticRestore(chosen->sourceApplication().has_value());
  resumeInitialTranslationIntent(*chosen);
  const TranslationStore& original = chosen->conversation().original();
  // Text whose translation is not complete may be retained, which lets `pendingInput` carry it
  // over a change of connection.
  if (!original.sourceText().empty() && !original.hasCompletedTranslation())
    chosen->setCanRetainSelectedInput(true);
  activate(chosen);
  chosen->setPendingEditorFocus(std::nullopt);
  chosen->setDismissedInputRetention(std::nullopt);
  return present(PopupContent::conversation(chosen->id()), activity, PopupDisplayMode::invocation);
}

std::optional<PopupEffect> AppContextCoordinator::reopenObservedSelection(
    const SourceApplicationID& source, const ConnectionID& connectionID,
    std::optional<std::uint64_t> selectionRevision, const ApplicationActivitySnapshot& activity) {
  sequence_.check();
  // Needed before the comparison below: two missing revisions would compare equal and pass off an
  // unknown selection as the same one.
  if (!selectionRevision) return std::nullopt;
  auto found = contexts_.find(source);
  if (found == contexts_.end()) return std::nullopt;
  std::shared_ptr<AppConversationContext> context = found->second;
  // Revision, connection and a source text that is not empty must all hold before anything is
  // changed; otherwise none tells the caller that this conversation cannot stand in for the
  // selection.
  if (context->capturedSelectionRevision() != selectionRevision || context->connectionID() != connectionID ||
      context->conversation().original().sourceText().empty()) {
    return std::nullopt;
  }
  Update update = beginUpdate();
  resumeInitialTranslationIntent(*context);
  setNotice(std::nullopt);
  context->setAllowsAutomaticRestore(true);
  activate(context);
  context->setPendingEditorFocus(std::nullopt);
  context->setDismissedInputRetention(std::nullopt);
  return present(PopupContent::conversation(context->id()), activity, PopupDisplayMode::invocation);
}

std::shared_ptr<AppConversationContext> AppContextCoordinator::dismissedConversation(
    const std::optional<SourceApplicationID>& source, const ConnectionID& connectionID) const {
  std::shared_ptr<AppConversationContext> candidate;
  if (!source) {
    // The last dismissed context is held weakly, so this gives null once its last owner has let it
    // go.
    candidate = lastDismissedContext_.lock();
  } else if (auto found = contexts_.find(*source); found != contexts_.end()) {
    candidate = found->second;
  }
  // A candidate needs its dismissal record, so a context shown again since then is not returned,
  // and neither is one without a source or on another connection.
  if (!candidate || !candidate->dismissedInputRetention() || !candidate->sourceApplication() ||
      candidate->connectionID() != connectionID ||
      candidate->conversation().original().sourceText().empty()) {
    return nullptr;
  }
  return candidate;
}

PopupEffect AppContextCoordinator::sourceTerminated(const SourceApplicationID& source) {
  sequence_.check();
  Update update = beginUpdate();
  PopupEffect result = PopupEffect::none();
  if (selectionNotice_ && selectionNotice_->activity.application == ActiveApplication::source(source)) {
    setNotice(std::nullopt);
    result = suspend();
  }
  auto found = contexts_.find(source);
  if (found == contexts_.end()) return result;
  // This owner keeps the context alive past the erase, for the clearing and the comparisons below.
  std::shared_ptr<AppConversationContext> removed = found->second;
  contexts_.erase(found);
  notifyObservers();
  if (restorationTransition_ && restorationTransition_->previous.contextID == removed->id()) {
    restorationTransition_.reset();
  }
  removed->clear();
  if (activeContext_ && activeContext_->id() == removed->id()) {
    const bool shown = shows(*removed);
    setActive(nullptr);
    // Returned only if the conversation was on screen; otherwise `result` still holds the hide for
    // a notice about this source, or none.
    if (shown) return suspend();
  }
  return result;
}

// What is worth carrying to a new context: retained text without a complete translation. A text
// the policy now rejects gives none rather than an error.
std::optional<AppContextCoordinator::PendingInput> AppContextCoordinator::pendingInput(
    AppConversationContext& context) const {
  const TranslationStore& original = context.conversation().original();
  if (!context.canRetainSelectedInput() || original.hasCompletedTranslation()) return std::nullopt;
  try {
    return PendingInput{context.sourceApplication(), TranslationPolicy::analyzeSource(original.sourceText()),
                        original.targetLanguage(), context.conversation().selectionKind()};
  } catch (const TranslationError&) {
    return std::nullopt;
  }
}

PopupEffect AppContextCoordinator::clearForConnectionChange(const ConnectionID& connectionID,
                                                            bool preservingPendingInput) {
  sequence_.check();
  Update update = beginUpdate();
  if (restorationTransition_) {
    auto previous = context(restorationTransition_->previous.contextID);
    if (previous && previous->connectionID() == connectionID) {
      restorationTransition_.reset();
      notifyObservers();
    }
  }
  const bool affected = activeContext_ && activeContext_->connectionID() == connectionID;
  bool shown = false;
  std::optional<PendingInput> carried;
  // Visibility and pending input are read first, because the loop below clears the context and
  // `activeContext_` is then reset.
  if (affected) {
    shown = shows(*activeContext_);
    if (preservingPendingInput) carried = pendingInput(*activeContext_);
  }
  for (const auto& context : allContexts()) {
    if (context->connectionID() == connectionID) context->clear();
  }
  std::erase_if(contexts_, [&](const auto& entry) { return entry.second->connectionID() == connectionID; });
  if (unscopedContext_ && unscopedContext_->connectionID() == connectionID) unscopedContext_.reset();
  if (affected) setActive(nullptr);
  notifyObservers();
  // The popup is hidden only if it showed the affected conversation; a notice or a conversation on
  // another connection stays.
  PopupEffect result = affected && shown ? suspend() : PopupEffect::none();
  if (carried) {
    // The old context was erased above, so this makes a new one under the same source, or without
    // one. It becomes active but is not presented: the effect returned is still the hide or none
    // decided above.
    std::shared_ptr<AppConversationContext> fresh = contextForInvocation(carried->source, connectionID);
    fresh->conversation().receiveSelection(carried->analysis, carried->kind, false);
    fresh->conversation().original().setTargetLanguage(carried->language);
    fresh->setInitialTranslationIntent(InitialTranslationIntent::pending);
    fresh->setCanRetainSelectedInput(true);
    activate(fresh);
  }
  return result;
}

// Reasons are independent: with two set, lifting one still leaves `applicationChanged` suspending.
// The call itself neither shows nor hides the popup; the set is read at the next change of
// application.
void AppContextCoordinator::setRestorationSuspended(bool suspended, PopupSuspensionReason reason) {
  sequence_.check();
  if (suspended) {
    insertSuspension(reason);
  } else {
    removeSuspension(reason);
  }
}

}  // namespace glossweave
