#pragma once

// The accessibility side of reading a selection: bring the target's window forward, check that the
// target may be read and tell what kind of field holds it, and press the application's own Copy
// menu item. It never posts keystrokes and never touches the clipboard.
//
// Its operations run one at a time on its own serial executor (accessibility calls may block on a
// slow application); callers await them from the main executor. An operation given a deadline
// stops waiting for that work once the deadline passes and fails with `unavailable` (a stalled
// application cannot stretch the caller's capture; the work itself ends at its messaging time-outs).
// A `stop` token given ends the wait the same way once it is cancelled (a capture cancelled at quit).

#include <functional>
#include <memory>
#include <string_view>

#include "base/cancellation.h"
#include "base/executor.h"
#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/accessibility.h"
#include "platform/event_posting.h"
#include "platform/workspace.h"
#include "selection/selection_model.h"
#include "selection/selection_route.h"

namespace glossweave {

class AccessibilitySelectionReader {
 public:
  static constexpr float messagingTimeout = 0.25F;

  // Runs on `executor`, which the caller keeps alive for the reader's life.
  AccessibilitySelectionReader(Accessibility& accessibility, EventPosting& events, Workspace& workspace,
                               Executor& executor);
  // Runs on a thread of its own.
  AccessibilitySelectionReader(Accessibility& accessibility, EventPosting& events, Workspace& workspace);
  ~AccessibilitySelectionReader();

  // Ends its own thread, after the work running there (bounded by the messaging time-outs): nothing
  // uses the desktop's accessibility from then on, and later work is dropped. Does nothing on an
  // executor given by the caller.
  void stop();

  static constexpr MonotonicTime noDeadline = MonotonicTime::max();
  // The role a terminal emulator's text area has.
  static constexpr std::string_view terminalRole = "AXTerminal";

  // The target's kind of field; fails with SelectionAccessFailure (permissionRequired,
  // protectedContent or unavailable).
  Task<SelectionTextKind> inspect(SelectionTarget target, MonotonicTime deadline = noDeadline,
                                  CancellationToken stop = {});
  // True when the target's window is (or became) its application's focused or main window, or
  // when there is no window to focus.
  Task<bool> focusTarget(SelectionTarget target, MonotonicTime deadline = noDeadline,
                         CancellationToken stop = {});
  // True only when the enabled Copy menu item was found and pressed; `whilePending` is evaluated on
  // the caller's executor right before the press. False once the deadline passed.
  Task<bool> triggerMenuCopy(SelectionTarget target, std::function<bool()> whilePending,
                             MonotonicTime deadline = noDeadline);
  // Asks an application to come to the front through accessibility (the answer is ignored).
  Task<void> requestFrontmost(std::int32_t processIdentifier, MonotonicTime deadline = noDeadline,
                              CancellationToken stop = {});
  // What the tree shows of the source: whether the target's element, or its application's focused
  // element, is a terminal, and the selection the first of them with one shows.
  struct SourceShown {
    bool terminal = false;
    std::optional<TreeSelection> selection;
    // None was shown, but an element did not answer the question (a slow application, a loaded
    // machine): that it shows none is not known.
    bool unanswered = false;
  };
  Task<SourceShown> sourceShows(SelectionTarget target, MonotonicTime deadline = noDeadline,
                                CancellationToken stop = {});

  // The bodies, run on the reader's executor.
  SelectionTextKind inspectNow(const SelectionTarget& target);
  bool focusTargetNow(const SelectionTarget& target);
  AXElement findEnabledCopyMenuItem(const AXElement& menuBar);
  SourceShown sourceShowsNow(const SelectionTarget& target);

 private:
  AXElement copyElementAttribute(const AXElement& element, AXAttribute attribute);
  bool enableManualAccessibility(const AXElement& application);
  std::vector<AXElement> copyChildren(const AXElement& element);
  bool isSecureElement(const AXElement& element);
  bool sourceStillRuns(const SourceApplicationID& source);
  // Steps before the press: the Copy item, or none.
  AXElement prepareMenuCopy(const SelectionTarget& target);
  // Runs `body` on the reader's executor and waits for it until `deadline`, or until `stop` is
  // cancelled (then fails with `unavailable`).
  template <typename Result, typename Body>
  Task<Result> runBefore(MonotonicTime deadline, Body body, CancellationToken stop = {});

  Accessibility& accessibility_;
  EventPosting& events_;
  Workspace& workspace_;
  std::unique_ptr<ThreadedExecutor> ownExecutor_;
  Executor& executor_;
};

}  // namespace glossweave
