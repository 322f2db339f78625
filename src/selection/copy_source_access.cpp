#include "selection/copy_source_access.h"

namespace glossweave {

namespace {

[[noreturn]] void fail(SelectionIssue::Kind kind) {
  throw SelectionAccessFailure(kind);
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
  source_ = target.source;
  target_ = std::move(target);
  interrupted_ = false;
  try {
    validate();
  } catch (...) {
    finish();
    throw;
  }
  globalMonitor_ =
      platform_.input.addGlobalMonitor(userInputEventMask, guard_.wrap([this](const InputEvent& event) {
        if (event.sourceUserData != ownEventMarker) interrupted_ = true;
      }));
  localMonitor_ =
      platform_.input.addLocalMonitor(userInputEventMask, guard_.wrap([this](const InputEvent& event) {
        // Clicks inside this application (the tray icon, the popup) are not interruptions.
        if (event.type == InputEventType::keyDown && event.sourceUserData != ownEventMarker)
          interrupted_ = true;
      }));
  if (!globalMonitor_ || !localMonitor_) {
    finish();
    fail(SelectionIssue::Kind::unavailable);
  }
}

void SystemCopySourceAccess::validate() {
  using Kind = SelectionIssue::Kind;
  if (!platform_.accessibility.isProcessTrusted() || !platform_.events.preflightPostEventAccess())
    fail(Kind::permissionRequired);
  if (platform_.events.isSecureEventInputEnabled()) fail(Kind::protectedContent);
  if (interrupted_) fail(Kind::unavailable);
  if (!source_ || source_->processIdentifier <= 0) fail(Kind::unavailable);
  if (requiresFrontmost_) {
    if (!matches(platform_.workspace.frontmostApplication(), *source_)) fail(Kind::unavailable);
  } else {
    if (!matches(platform_.workspace.runningApplication(source_->processIdentifier), *source_))
      fail(Kind::unavailable);
  }
}

void SystemCopySourceAccess::finish() {
  globalMonitor_.reset();
  localMonitor_.reset();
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

Task<SelectionTextKind> SystemCopySourceAccess::prepareTarget() {
  validate();
  if (!target_) fail(SelectionIssue::Kind::unavailable);
  SelectionTarget target = *target_;
  bool focused = co_await accessibility_.focusTarget(target);
  if (focused) {
    SelectionTextKind kind = co_await accessibility_.inspect(target);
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
  bool focused = co_await accessibility_.focusTarget(target);
  if (!focused) fail(SelectionIssue::Kind::unavailable);
  SelectionTextKind kind = co_await accessibility_.inspect(target);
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
  co_await accessibility_.requestFrontmost(source.processIdentifier);
  if (workspace.isOwnApplicationActive()) workspace.yieldActivation(application);
  workspace.activate(application);
  // Only the running application is asked to come forward: a program is never started from a
  // location another process reports.
  Executor& executor = co_await currentExecutor();
  const MonotonicTime deadline = executor.monotonicNow() + kActivationWait;
  while (executor.monotonicNow() < deadline) {
    if (interrupted_) co_return false;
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
  const KeyboardEvent down{VirtualKey::c, true, ModifierFlag::command, ownEventMarker};
  const KeyboardEvent up{VirtualKey::c, false, ModifierFlag::command, ownEventMarker};
  if (useSessionTap) {
    // Checked once, before anything is pressed: a key that went down is always released, so the
    // source losing the front between the two events can never leave the key held.
    auto frontmost = platform_.workspace.frontmostApplication();
    if (!frontmost || frontmost->processIdentifier() != processIdentifier)
      fail(SelectionIssue::Kind::unavailable);
    events.postToSession(down);
    events.postToSession(up);
  } else {
    events.postToProcess(processIdentifier, down);
    events.postToProcess(processIdentifier, up);
  }
}

void SystemCopySourceAccess::postCopyCommand(bool useSessionTap) {
  validate();
  if (!source_) fail(SelectionIssue::Kind::unavailable);
  if (isInputHeld(platform_.input)) fail(SelectionIssue::Kind::unavailable);
  postCommandC(source_->processIdentifier, useSessionTap);
}

Task<bool> SystemCopySourceAccess::requestMenuCopy(std::function<bool()> whilePending) {
  if (!target_) co_return false;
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
  co_return co_await accessibility_.triggerMenuCopy(*target_, std::move(pending));
}

Task<void> SystemCopySourceAccess::prepareFocusedWindow() {
  validate();
  if (!target_) fail(SelectionIssue::Kind::unavailable);
  if (isInputHeld(platform_.input)) fail(SelectionIssue::Kind::unavailable);
  (void)co_await prepareActiveTarget(*target_);
}

}  // namespace glossweave
