/*
 * Questions and drives another application through its accessibility tree: it classifies a
 * selection target, brings its window forward, reports the selection it shows and presses its Copy
 * menu item. Each public coroutine wraps blocking work in a body that runBefore sends to the
 * reader's executor, and with a deadline the caller waits for the first of answer, deadline or
 * cancellation. A body already posted is not withdrawn when the wait ends, so it captures its
 * target by value and needs the reader to be alive while it runs. Refusals travel as
 * SelectionAccessFailure, which triggerMenuCopy turns into false and requestFrontmost drops.
 */
#include "selection/accessibility_selection_reader.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/async_value.h"
#include "base/threaded_executor.h"
#include "core/translation/translation_policy.h"

namespace glossweave {

namespace {

constexpr std::string_view kSecureSubrole = "AXSecureTextField";
// inspectNow answers unknown for a role outside this list, and sourceShowsNow uses the same list
// to mark a selection as coming from a text element.
constexpr std::array<std::string_view, 5> kClassifiableRoles{"AXTextField", "AXTextArea", "AXComboBox",
                                                             "AXWebArea", "AXStaticText"};

[[noreturn]] void fail(SelectionIssue issue) {
  throw SelectionAccessFailure(std::move(issue));
}

// Keeps a failed query apart from a plain "no": an error becomes nullopt, so the classification
// sees three cases, not two.
std::optional<bool> answer(const AXResult<bool>& result) {
  if (!result) return std::nullopt;
  return *result;
}

}  // namespace

// Runs on an executor the caller owns; ownExecutor_ stays empty, which makes stop() do nothing.
AccessibilitySelectionReader::AccessibilitySelectionReader(Accessibility& accessibility, EventPosting& events,
                                                           Workspace& workspace, Executor& executor)
    : accessibility_(accessibility), events_(events), workspace_(workspace), executor_(executor) {}

// executor_ is bound to *ownExecutor_, so the class must declare ownExecutor_ before executor_:
// members are initialized in declaration order, not in the order written here.
AccessibilitySelectionReader::AccessibilitySelectionReader(Accessibility& accessibility, EventPosting& events,
                                                           Workspace& workspace)
    : accessibility_(accessibility),
      events_(events),
      workspace_(workspace),
      ownExecutor_(std::make_unique<ThreadedExecutor>()),
      executor_(*ownExecutor_) {}

AccessibilitySelectionReader::~AccessibilitySelectionReader() = default;

void AccessibilitySelectionReader::stop() {
  if (ownExecutor_) ownExecutor_->stop();
}

// A failed query and a value of another type both come back as nullptr, so callers treat them
// alike as "no such element".
AXElement AccessibilitySelectionReader::copyElementAttribute(const AXElement& element,
                                                             AXAttribute attribute) {
  auto value = accessibility_.copyAttribute(element, attribute);
  if (!value) return nullptr;
  auto* found = value->get<AXElement>();
  return found ? *found : nullptr;
}

// True only when this call switched the attribute on, which is inspectNow's cue to ask for the
// focused element again. If it was on already, the answer is false and there is no second try. A
// flag that cannot be read is still set.
bool AccessibilitySelectionReader::enableManualAccessibility(const AXElement& application) {
  auto current = accessibility_.copyAttribute(application, AXAttribute::manualAccessibility);
  if (current) {
    auto* flag = current->get<bool>();
    if (flag && *flag) return false;
  }
  return accessibility_.setAttribute(application, AXAttribute::manualAccessibility, AXValue(true)) ==
         AXError::success;
}

// A failed query gives an empty list and entries that are not elements are skipped, so a menu walk
// simply finds nothing there.
std::vector<AXElement> AccessibilitySelectionReader::copyChildren(const AXElement& element) {
  std::vector<AXElement> children;
  auto value = accessibility_.copyAttribute(element, AXAttribute::children);
  if (!value) return children;
  auto* array = value->get<AXArray>();
  if (!array) return children;
  for (auto& entry : *array)
    if (auto* child = entry.get<AXElement>()) children.push_back(*child);
  return children;
}

bool AccessibilitySelectionReader::isSecureElement(const AXElement& element) {
  auto subrole = accessibility_.copyAttribute(element, AXAttribute::subrole);
  if (!subrole) return false;
  auto* text = subrole->get<std::string>();
  return text && *text == kSecureSubrole;
}

// A process identifier can be reused after its application exits, so the launch date must match
// too. An application without a launch date counts as gone.
bool AccessibilitySelectionReader::sourceStillRuns(const SourceApplicationID& source) {
  auto application = workspace_.runningApplication(source.processIdentifier);
  if (!application || application->isTerminated()) return false;
  auto launch = application->launchDate();
  return launch && *launch == source.launchDate;
}

// Throws when the target must not be read or is gone, and returns unknown when it may be read but
// its kind cannot be told. The checks on the whole desktop and on the process come before any
// element is queried.
SelectionTextKind AccessibilitySelectionReader::inspectNow(const SelectionTarget& target) {
  using Kind = SelectionIssue::Kind;
  if (!accessibility_.isProcessTrusted()) fail(SelectionIssue::accessibilityOffIn(accessibility_));
  if (events_.isSecureEventInputEnabled()) fail(Kind::protectedContent);
  if (!sourceStillRuns(target.source)) fail(Kind::unavailable);

  const std::int32_t pid = target.source.processIdentifier;
  AXElement application = accessibility_.applicationElement(pid);
  accessibility_.setMessagingTimeout(application, messagingTimeout);
  AXElement appFocused = copyElementAttribute(application, AXAttribute::focusedUIElement);
  // An application may expose no focused element until manual accessibility is on, so the question
  // is repeated once, and only if the attribute was just set.
  if (!appFocused && enableManualAccessibility(application))
    appFocused = copyElementAttribute(application, AXAttribute::focusedUIElement);

  const auto& reference = target.accessibility;
  AXElement windowFocused;
  if (reference && reference->window())
    windowFocused = copyElementAttribute(reference->window(), AXAttribute::focusedUIElement);

  // All the known elements are checked, not just the one classified below: a secure field or an
  // element of another process in any of the three places refuses the whole inspection.
  for (const AXElement& candidate :
       {reference ? reference->element() : AXElement(), windowFocused, appFocused}) {
    if (!candidate) continue;
    // The timeout is set on each element before it is queried, to bound how long an unresponsive
    // application can hold the executor.
    accessibility_.setMessagingTimeout(candidate, messagingTimeout);
    auto owner = accessibility_.processIdentifier(candidate);
    if (!owner || *owner != pid) fail(Kind::unavailable);
    if (isSecureElement(candidate)) fail(Kind::protectedContent);
  }

  // The application's focus stands in only when the target has no reference at all. A reference
  // whose element is null ends as unknown.
  AXElement classified = reference ? reference->element() : appFocused;
  if (!classified) return SelectionTextKind::unknown;
  auto role = accessibility_.copyAttribute(classified, AXAttribute::role);
  if (!role) return SelectionTextKind::unknown;
  auto* roleText = role->get<std::string>();
  if (!roleText ||
      std::find(kClassifiableRoles.begin(), kClassifiableRoles.end(), *roleText) == kClassifiableRoles.end())
    return SelectionTextKind::unknown;
  auto kind = SelectionTextClassification::classify(
      *roleText, answer(accessibility_.isAttributeSettable(classified, AXAttribute::value)),
      answer(accessibility_.isAttributeSettable(classified, AXAttribute::selectedText)));
  if (kind != SelectionTextKind::editable) return kind;
  // Editable only where typing would land: the application's own focused element.
  if (appFocused && accessibility_.sameElement(appFocused, classified)) return SelectionTextKind::editable;
  return SelectionTextKind::unknown;
}

// A target without a known window has nothing to bring forward and counts as success. Otherwise
// the window must still belong to the target's process before it is touched.
bool AccessibilitySelectionReader::focusTargetNow(const SelectionTarget& target) {
  const auto& reference = target.accessibility;
  if (!reference || !reference->window()) return true;
  const AXElement& window = reference->window();
  if (!accessibility_.isProcessTrusted() || events_.isSecureEventInputEnabled()) return false;
  auto owner = accessibility_.processIdentifier(window);
  if (!owner || *owner != target.source.processIdentifier) return false;
  accessibility_.setMessagingTimeout(window, messagingTimeout);
  AXElement application = accessibility_.applicationElement(*owner);
  accessibility_.setMessagingTimeout(application, messagingTimeout);

  AXElement focusedWindow = copyElementAttribute(application, AXAttribute::focusedWindow);
  // A window that already has the focus is left alone, with no attribute set and no raise.
  if (focusedWindow && accessibility_.sameElement(focusedWindow, window)) return true;
  // A window whose main attribute cannot be set goes straight to the raise; one that says it can
  // be set and then refuses is a failure.
  auto settable = accessibility_.isAttributeSettable(window, AXAttribute::main);
  if (settable && *settable) {
    if (accessibility_.setAttribute(window, AXAttribute::main, AXValue(true)) != AXError::success)
      return false;
  }
  if (accessibility_.performAction(window, AXAction::raise) != AXError::success) return false;
  // The result is read back, since a successful raise does not by itself show which window ended
  // up in front. If the application names neither a focused nor a main window, the raise's own
  // success decides.
  AXElement now = copyElementAttribute(application, AXAttribute::focusedWindow);
  if (!now) now = copyElementAttribute(application, AXAttribute::mainWindow);
  if (!now) return true;
  return accessibility_.sameElement(now, window);
}

// Goes down exactly three levels, from bar item to menu to item, so nested submenus are not
// searched, and the first match in menu order wins. The item is recognized by its shortcut, not
// its title, which varies with the language.
AXElement AccessibilitySelectionReader::findEnabledCopyMenuItem(const AXElement& menuBar) {
  for (const AXElement& barItem : copyChildren(menuBar)) {
    for (const AXElement& menu : copyChildren(barItem)) {
      for (const AXElement& item : copyChildren(menu)) {
        auto character = accessibility_.copyAttribute(item, AXAttribute::menuItemCmdChar);
        auto* text = character ? character->get<std::string>() : nullptr;
        if (!text || text->size() != 1 || ascii::toLower((*text)[0]) != 'c') continue;
        auto modifiers = accessibility_.copyAttribute(item, AXAttribute::menuItemCmdModifiers);
        // A nonzero value means the shortcut needs other modifiers than the plain one, so the item
        // is passed over. An item whose modifiers cannot be read stays a candidate.
        if (modifiers) {
          if (auto* value = modifiers->get<std::int64_t>(); value && *value != 0) continue;
        }
        // Here a missing answer does disqualify: the item must say that it is enabled.
        auto enabled = accessibility_.copyAttribute(item, AXAttribute::enabled);
        auto* flag = enabled ? enabled->get<bool>() : nullptr;
        if (!flag || !*flag) continue;
        return item;
      }
    }
  }
  return nullptr;
}

// Finds the item but does not press it, so that triggerMenuCopy can make a last check in between.
// Every reason for not copying gives the same nullptr.
AXElement AccessibilitySelectionReader::prepareMenuCopy(const SelectionTarget& target) {
  const std::int32_t pid = target.source.processIdentifier;
  if (!accessibility_.isProcessTrusted() || events_.isSecureEventInputEnabled() || pid <= 0) return nullptr;
  AXElement application = accessibility_.applicationElement(pid);
  accessibility_.setMessagingTimeout(application, messagingTimeout);
  AXElement menuBar = copyElementAttribute(application, AXAttribute::menuBar);
  if (!menuBar) return nullptr;
  AXElement item = findEnabledCopyMenuItem(menuBar);
  if (!item) return nullptr;
  accessibility_.setMessagingTimeout(item, messagingTimeout);
  const auto& reference = target.accessibility;
  if (reference && reference->window()) {
    // The menu acts on the application's current window, so a different window from the target's
    // would copy the wrong selection. When no current window can be read, the comparison is
    // skipped.
    AXElement window = copyElementAttribute(application, AXAttribute::focusedWindow);
    if (!window) window = copyElementAttribute(application, AXAttribute::mainWindow);
    if (window && !accessibility_.sameElement(window, reference->window())) return nullptr;
  }
  // Asked again because the menu walk makes many calls to the other process, during which secure
  // input may have begun or the application may have quit.
  if (events_.isSecureEventInputEnabled()) return nullptr;
  if (!sourceStillRuns(target.source)) return nullptr;
  AXElement focused = copyElementAttribute(application, AXAttribute::focusedUIElement);
  if (focused && isSecureElement(focused)) return nullptr;
  return item;
}

// Runs body on executor_ and resumes the caller with its result, or throws unavailable if the
// deadline or a cancellation comes first. Losing the race ends only the wait: the body still runs
// to its end, and must not refer to the caller's locals.
template <typename Result, typename Body>
Task<Result> AccessibilitySelectionReader::runBefore(MonotonicTime deadline, Body body,
                                                     CancellationToken stop) {
  // Without a deadline there is no race, and `stop` is not consulted.
  if (deadline == noDeadline) co_return co_await runOn(executor_, std::move(body));
  Executor& caller = co_await currentExecutor();
  // When time is already up nothing is posted, so the body never starts.
  if (caller.monotonicNow() >= deadline || stop.isCancelled()) fail(SelectionIssue::Kind::unavailable);
  // Whichever comes first settles it: the work's answer, or the deadline.
  AsyncValue<std::optional<Result>> race;
  executor_.post([race, body = std::move(body)]() mutable {
    // An exception from body is carried through the race and rethrown at the wait below, on the
    // caller's side, instead of escaping into the executor.
    try {
      race.complete(std::optional<Result>(body()));
    } catch (...) {
      race.fail(std::current_exception());
    }
  });
  // The clock is read again for the delay: with the deadline at 5.0 s and the time now 4.8 s, the
  // timer fires after 0.2 s.
  TimerHandle timer =
      caller.postAfter(deadline - caller.monotonicNow(), [race] { race.complete(std::nullopt); });
  // Settled on the caller's executor, as the deadline is.
  CancellationRegistration stopped =
      stop.onCancel([race, caller = caller.ref()] { caller.post([race] { race.complete(std::nullopt); }); });
  std::optional<Result> result;
  try {
    result = co_await race.wait();
  } catch (...) {
    // A body that threw also settles the race, so the timer is cancelled on this way out as well.
    timer.cancel();
    throw;
  }
  timer.cancel();
  // An empty optional comes only from the deadline or a cancellation. A body that answers false or
  // nullptr still fills it, so those answers are not mistaken for a timeout.
  if (!result) fail(SelectionIssue::Kind::unavailable);
  co_return std::move(*result);
}

Task<SelectionTextKind> AccessibilitySelectionReader::inspect(SelectionTarget target, MonotonicTime deadline,
                                                              CancellationToken stop) {
  auto body = [this, target] { return inspectNow(target); };
  co_return co_await runBefore<SelectionTextKind>(deadline, std::move(body), std::move(stop));
}

// False means the window could not be brought forward; a passed deadline or a cancellation throws
// instead.
Task<bool> AccessibilitySelectionReader::focusTarget(SelectionTarget target, MonotonicTime deadline,
                                                     CancellationToken stop) {
  auto body = [this, target] { return focusTargetNow(target); };
  co_return co_await runBefore<bool>(deadline, std::move(body), std::move(stop));
}

// Gathers two things from up to two elements: whether either is a terminal, and the first
// selection shown. `unanswered` tells "no selection" apart from "no reply".
AccessibilitySelectionReader::SourceShown AccessibilitySelectionReader::sourceShowsNow(
    const SelectionTarget& target) {
  SourceShown shown;
  const std::int32_t pid = target.source.processIdentifier;
  AXElement application = accessibility_.applicationElement(pid);
  accessibility_.setMessagingTimeout(application, messagingTimeout);
  const auto& reference = target.accessibility;
  // The target's element, then the application's focused element: either may be a terminal, and the
  // first that shows a selection tells it.
  for (const AXElement& candidate : {reference ? reference->element() : AXElement(),
                                     copyElementAttribute(application, AXAttribute::focusedUIElement)}) {
    if (!candidate) continue;
    accessibility_.setMessagingTimeout(candidate, messagingTimeout);
    auto role = accessibility_.copyAttribute(candidate, AXAttribute::role);
    const std::string* roleText = role ? role->get<std::string>() : nullptr;
    // Comes before the skip below, so the second element can still mark a terminal after the first
    // gave the selection.
    if (roleText && *roleText == terminalRole) shown.terminal = true;
    if (shown.selection) continue;
    auto range = accessibility_.copyAttribute(candidate, AXAttribute::selectedTextRange);
    // An element without text answers that it has none; one that does not answer in time tells nothing.
    if (!range && (range.error() == AXError::cannotComplete || range.error() == AXError::failure))
      shown.unanswered = true;
    const AXRange* selected = range ? range->get<AXRange>() : nullptr;
    // A range of length 0 is only a caret, not a selection.
    if (!selected || selected->length <= 0) continue;
    TreeSelection selection;
    selection.textElement = roleText && std::find(kClassifiableRoles.begin(), kClassifiableRoles.end(),
                                                  *roleText) != kClassifiableRoles.end();
    // A selection past the translation's limit is refused as too long however it is read: its text
    // is not carried across the bus for a comparison.
    if (static_cast<std::uint64_t>(selected->length) <= TranslationPolicy::kMaximumSourceBytes) {
      // If the text is empty or cannot be read, the selection is still reported, with its text
      // left unset.
      auto text = accessibility_.copyAttribute(candidate, AXAttribute::selectedText);
      const std::string* value = text ? text->get<std::string>() : nullptr;
      if (value && !value->empty()) selection.text = *value;
    }
    shown.selection = std::move(selection);
    // A selection found here outweighs an earlier element's silence, and later elements are
    // skipped before they could set the flag again.
    shown.unanswered = false;
  }
  return shown;
}

Task<AccessibilitySelectionReader::SourceShown> AccessibilitySelectionReader::sourceShows(
    SelectionTarget target, MonotonicTime deadline, CancellationToken stop) {
  auto body = [this, target] { return sourceShowsNow(target); };
  co_return co_await runBefore<SourceShown>(deadline, std::move(body), std::move(stop));
}

// Makes two trips to the executor, to find the item and to press it, with whilePending asked
// between them. Both trips share one absolute deadline, so time spent on the search is taken from
// the press.
Task<bool> AccessibilitySelectionReader::triggerMenuCopy(SelectionTarget target,
                                                         std::function<bool()> whilePending,
                                                         MonotonicTime deadline) {
  auto prepare = [this, target] { return prepareMenuCopy(target); };
  AXElement item;
  try {
    item = co_await runBefore<AXElement>(deadline, std::move(prepare));
  } catch (const SelectionAccessFailure&) {
    co_return false;  // the deadline passed
  }
  if (!item) co_return false;
  // Back on the caller's executor for the last check before the press.
  if (!whilePending()) co_return false;
  // A false from here on does not prove that nothing was pressed: once posted, the press can still
  // happen after the deadline has ended the wait.
  auto press = [this, item] {
    return accessibility_.performAction(item, AXAction::press) == AXError::success;
  };
  try {
    co_return co_await runBefore<bool>(deadline, std::move(press));
  } catch (const SelectionAccessFailure&) {
    co_return false;
  }
}

Task<void> AccessibilitySelectionReader::requestFrontmost(std::int32_t processIdentifier,
                                                          MonotonicTime deadline, CancellationToken stop) {
  auto body = [this, processIdentifier] {
    AXElement application = accessibility_.applicationElement(processIdentifier);
    // Uses its own limit of 0.2 seconds in place of messagingTimeout.
    accessibility_.setMessagingTimeout(application, 0.2F);
    (void)accessibility_.setAttribute(application, AXAttribute::frontmost, AXValue(true));
    // The value carries no meaning; runBefore needs a result it can hold in an optional, which
    // void is not.
    return true;
  };
  try {
    (void)co_await runBefore<bool>(deadline, std::move(body), std::move(stop));
  } catch (const SelectionAccessFailure&) {
    // The answer is ignored anyway; activation is watched by its caller.
  }
}

}  // namespace glossweave
