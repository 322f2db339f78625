#include "selection/copy_source_access.h"

namespace glossweave {

namespace {

[[noreturn]] void fail(SelectionIssue issue) {
  throw SelectionAccessFailure(std::move(issue));
}

constexpr Duration kActivationWait = std::chrono::milliseconds(260);
constexpr Duration kActivationSettle = std::chrono::milliseconds(35);
constexpr Duration kActivationPoll = std::chrono::milliseconds(15);

}  // namespace

bool isInputHeld(InputState& input) {
  return input.pressedMouseButtons() != 0 || (input.modifierFlags() & heldModifierMask) != 0;
}

SystemCopySourceAccess::SystemCopySourceAccess(bool requiresFrontmost,
                                               AccessibilitySelectionReader& accessibility, Platform platform)
    : requiresFrontmost_(requiresFrontmost), accessibility_(accessibility), platform_(platform) {}

SystemCopySourceAccess::~SystemCopySourceAccess() {
  finish();
}

bool SystemCopySourceAccess::matches(const RunningApplicationRef& application,
                                     const SourceApplicationID& source) const {
  if (!application || application->isTerminated()) return false;
  if (application->processIdentifier() != source.processIdentifier) return false;
  auto launch = application->launchDate();
  return launch && *launch == source.launchDate;
}

void SystemCopySourceAccess::begin(SelectionTarget target) {
  began_ = std::chrono::steady_clock::now();
  source_ = target.source;
  target_ = std::move(target);
  actedInSource_ = false;
  copiedInSource_ = false;
  pressedIn_.clear();
  keystrokeQuestion_.reset();
  keystrokeUnasked_ = false;
  firstKeystrokeInFront_ = false;
  try {
    validate();
  } catch (...) {
    finish();
    throw;
  }
  // Only a press that went to the source means the user acted there: from then on a copy in the
  // source may be the user's own, so the capture ends and restores nothing. A click elsewhere (the
  // second click of a double click on the tray icon, a click on the desktop or into another window,
  // pressed while the source is still active), Alt+Tab or a modifier alone changes nothing: the
  // capture goes on, and restores. Where the desktop cannot tell where a press went, it counts.
  // Only a press in another application may have made a copy there: input inside this program (the
  // tray icon, the popup) or on the bare desktop copies nothing.
  const std::int32_t own = platform_.workspace.ownProcessIdentifier();
  globalMonitor_ =
      platform_.input.addGlobalMonitor(userInputEventMask, guard_.wrap([this, own](const InputEvent& event) {
        if (event.sourceUserData == ownEventMarker) return;
        if (event.type == InputEventType::keyDown && event.inertKey) return;
        const std::int32_t receiver =
            event.receiverProcessIdentifier != 0 ? event.receiverProcessIdentifier : event.processIdentifier;
        if (receiver == 0 || (source_ && receiver == source_->processIdentifier)) {
          actedInSource_ = true;
          if (event.copyKey) copiedInSource_ = true;
        } else if (receiver > 0 && receiver != own) {
          pressedIn_.insert(receiver);
        }
      }));
  if (!globalMonitor_) {
    finish();
    fail(SelectionIssue::Kind::unavailable);
  }
}

void SystemCopySourceAccess::validate() {
  using Kind = SelectionIssue::Kind;
  if (!platform_.accessibility.isProcessTrusted())
    fail(SelectionIssue::accessibilityOffIn(platform_.accessibility));
  if (!platform_.events.preflightPostEventAccess()) fail(Kind::permissionRequired);
  if (platform_.events.isSecureEventInputEnabled()) fail(Kind::protectedContent);
  if (actedInSource_) fail(Kind::unavailable);
  if (!source_ || source_->processIdentifier <= 0) fail(Kind::unavailable);
  RunningApplicationRef application =
      requiresFrontmost_ ? platform_.workspace.frontmostApplication()
                         : platform_.workspace.runningApplication(source_->processIdentifier);
  if (!matches(application, *source_)) fail(Kind::unavailable);
  // A stopped source answers nothing now, and would act on a keystroke whenever it resumes.
  if (application->isStopped()) fail(Kind::unavailable);
}

SelectionIssue SystemCopySourceAccess::explained(SelectionIssue issue) {
  using Kind = SelectionIssue::Kind;
  const bool mayBeAccessibility = (issue.kind() == Kind::unavailable && !issue.accessibilityReason()) ||
                                  issue.kind() == Kind::permissionRequired;
  if (!mayBeAccessibility) return issue;
  if (auto fault = platform_.accessibility.passingFault(began_))
    return SelectionIssue::unavailableBecause(std::move(*fault));
  return issue;
}

bool SystemCopySourceAccess::isTerminalProcess(std::int32_t processIdentifier) {
  auto application = platform_.workspace.runningApplication(processIdentifier);
  return application && application->isTerminalEmulator();
}

void SystemCopySourceAccess::finish() {
  facts_ = {};
  globalMonitor_.reset();
  source_.reset();
  target_.reset();
}

bool SystemCopySourceAccess::sourceNeedsActivation() {
  if (requiresFrontmost_ || !source_) return false;
  auto frontmost = platform_.workspace.frontmostApplication();
  if (!frontmost) return true;
  return frontmost->processIdentifier() != source_->processIdentifier;
}

std::optional<std::int32_t> SystemCopySourceAccess::sourceProcessIdentifier() {
  if (!source_) return std::nullopt;
  return source_->processIdentifier;
}

bool SystemCopySourceAccess::sourceIsStopped() {
  if (!source_) return false;
  RunningApplicationRef application = platform_.workspace.runningApplication(source_->processIdentifier);
  return matches(application, *source_) && application->isStopped();
}

bool SystemCopySourceAccess::sessionKeystrokeRepeatsTheFirst() {
  if (!firstKeystrokeInFront_ || !source_ || !platform_.events.processPostsGoToTheFocus()) return false;
  auto frontmost = platform_.workspace.frontmostApplication();
  return frontmost && frontmost->processIdentifier() == source_->processIdentifier;
}

bool SystemCopySourceAccess::sourceEnded() {
  return source_ && !matches(platform_.workspace.runningApplication(source_->processIdentifier), *source_);
}

bool SystemCopySourceAccess::keystrokeUnanswered() {
  if (sourceIsStopped()) return true;
  return keystrokeQuestion_ && keystrokeMayBePending();
}

bool SystemCopySourceAccess::keystrokeMayBePending() {
  if ((!keystrokeQuestion_ && !keystrokeUnasked_) || !source_) return false;
  // A source that ended copies nothing more.
  if (!matches(platform_.workspace.runningApplication(source_->processIdentifier), *source_)) return false;
  // One that cannot be asked may still have it, as one that has not answered.
  if (!keystrokeQuestion_) return true;
  return !platform_.events.wasAnswered(*keystrokeQuestion_);
}

Task<SelectionTextKind> SystemCopySourceAccess::prepareTarget() {
  validate();
  if (!target_) fail(SelectionIssue::Kind::unavailable);
  SelectionTarget target = *target_;
  facts_ = {};
  // A source behind another window (the user went to one of ours, say) shows its focused element's
  // selection only once it is in front again, as a copy from it would need it anyway.
  if (sourceNeedsActivation()) {
    if (!co_await activateVerifiedProcess(target.source)) fail(SelectionIssue::Kind::unavailable);
    validate();
  }
  const AccessibilitySelectionReader::SourceShown shown =
      co_await accessibility_.sourceShows(target, deadline_, stop_);
  facts_.terminal = shown.terminal || isTerminalProcess(target.source.processIdentifier);
  facts_.tree = shown.selection;
  facts_.treeUnanswered = shown.unanswered;
  if (auto application = platform_.workspace.runningApplication(target.source.processIdentifier)) {
    const std::string program = application->programName();
    facts_.copyKeyIsNotCopy = copyKeyIsNotCopyIn(program);
    facts_.copyKeyCopies = copyKeyCopiesIn(program);
    facts_.protectionUnknown = !offeredSelectionKeepsSecretsOut(
        program, facts_.terminal,
        [&application](std::string_view library) { return application->loadsLibrary(library); });
  }
  validate();
  bool focused = co_await accessibility_.focusTarget(target, deadline_, stop_);
  if (focused) {
    SelectionTextKind kind = co_await accessibility_.inspect(target, deadline_, stop_);
    validate();
    co_return kind;
  }
  if (!sourceNeedsActivation()) fail(SelectionIssue::Kind::unavailable);
  co_return co_await prepareActiveTarget(std::move(target));
}

Task<SelectionTextKind> SystemCopySourceAccess::prepareActiveTarget(SelectionTarget target) {
  if (sourceNeedsActivation()) {
    bool activated = co_await activateVerifiedProcess(target.source);
    if (!activated) fail(SelectionIssue::Kind::unavailable);
  }
  validate();
  bool focused = co_await accessibility_.focusTarget(target, deadline_, stop_);
  if (!focused) fail(SelectionIssue::Kind::unavailable);
  SelectionTextKind kind = co_await accessibility_.inspect(target, deadline_, stop_);
  validate();
  co_return kind;
}

Task<bool> SystemCopySourceAccess::activateVerifiedProcess(SourceApplicationID source) {
  Workspace& workspace = platform_.workspace;
  RunningApplicationRef application = workspace.runningApplication(source.processIdentifier);
  if (!matches(application, source)) co_return false;
  auto frontmost = workspace.frontmostApplication();
  if (frontmost && frontmost->processIdentifier() == source.processIdentifier) co_return true;
  try {
    validate();
  } catch (...) {
    co_return false;
  }
  co_await accessibility_.requestFrontmost(source.processIdentifier, deadline_, stop_);
  if (workspace.isOwnApplicationActive()) workspace.yieldActivation(application);
  workspace.activate(application);
  // Only the running application is asked to come forward: a program is never started from a
  // location another process reports.
  Executor& executor = co_await currentExecutor();
  const MonotonicTime deadline = executor.monotonicNow() + kActivationWait;
  while (executor.monotonicNow() < deadline) {
    if (actedInSource_) co_return false;
    if (!matches(application, source)) co_return false;
    frontmost = workspace.frontmostApplication();
    if (frontmost && frontmost->processIdentifier() == source.processIdentifier) {
      try {
        co_await sleepFor(kActivationSettle);
      } catch (const CancelledError&) {
      }
      co_return true;
    }
    try {
      co_await sleepFor(kActivationPoll);
    } catch (const CancelledError&) {
      co_return false;
    }
  }
  co_return false;
}

void SystemCopySourceAccess::postCommandC(std::int32_t processIdentifier, bool useSessionTap) {
  EventPosting& events = platform_.events;
  if (!events.canCreateKeyboardEvents()) fail(SelectionIssue::Kind::unavailable);
  // Ctrl+C in a terminal interrupts the user's running job; in Emacs and vi-style editors it is a
  // prefix or ends a mode.
  if (facts_.terminal || facts_.copyKeyIsNotCopy || isTerminalProcess(processIdentifier))
    fail(SelectionIssue::Kind::unavailable);
  const KeyboardEvent down{VirtualKey::c, true, ModifierFlag::command, ownEventMarker};
  const KeyboardEvent up{VirtualKey::c, false, ModifierFlag::command, ownEventMarker};
  // The key-down and key-up go out as one: a key that went down is always released, also when the
  // front changes between the two.
  auto inFront = [this, processIdentifier] {
    auto frontmost = platform_.workspace.frontmostApplication();
    return frontmost && frontmost->processIdentifier() == processIdentifier;
  };
  bool front = false;
  if (useSessionTap) {
    front = inFront();
    if (!front) fail(SelectionIssue::Kind::unavailable);
    events.postKeystrokeToSession(down, up);
  } else {
    events.postKeystrokeToProcess(processIdentifier, down, up);
    // Looked at after the keystroke went out, which waits for no look: where it went is only noted.
    front = inFront();
    if (!keystrokeQuestion_ && !keystrokeUnasked_) firstKeystrokeInFront_ = front;
  }

  // A busy or frozen source acts on the keystroke whenever it gets to it: its answer to this
  // question tells when that was, and until then its copy may still come. A source that cannot be
  // asked (its windows do not answer pings) is taken to have it still, as long as the wait allows.
  // A keystroke for a source behind the front that cannot be asked went nowhere on a desktop that
  // delivers keys to the front only (X11): nothing of it is pending.
  if (auto question = events.askForAnswerAfterInput(processIdentifier)) {
    keystrokeQuestion_ = question;
    keystrokeUnasked_ = false;
  } else if (!keystrokeQuestion_ && front) {
    keystrokeUnasked_ = true;
  }
}

void SystemCopySourceAccess::postCopyCommand(bool useSessionTap) {
  validate();
  if (!source_) fail(SelectionIssue::Kind::unavailable);
  if (isInputHeld(platform_.input)) fail(SelectionIssue::Kind::unavailable);
  postCommandC(source_->processIdentifier, useSessionTap);
}

Task<bool> SystemCopySourceAccess::requestMenuCopy(std::function<bool()> whilePending) {
  if (!target_ || facts_.terminal) co_return false;
  try {
    validate();
  } catch (const SelectionAccessFailure&) {
    co_return false;
  }
  if (isInputHeld(platform_.input)) co_return false;
  auto pending = [this, whilePending = std::move(whilePending), token = guard_.token()] {
    if (!token || !whilePending()) return false;
    if (isInputHeld(platform_.input)) return false;
    try {
      validate();
    } catch (const SelectionAccessFailure&) {
      return false;
    }
    return true;
  };
  co_return co_await accessibility_.triggerMenuCopy(*target_, std::move(pending), deadline_);
}

Task<void> SystemCopySourceAccess::prepareFocusedWindow() {
  validate();
  if (!target_) fail(SelectionIssue::Kind::unavailable);
  if (isInputHeld(platform_.input)) fail(SelectionIssue::Kind::unavailable);
  (void)co_await prepareActiveTarget(*target_);
}

}  // namespace glossweave
