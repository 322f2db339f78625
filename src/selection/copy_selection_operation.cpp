#include "selection/copy_selection_operation.h"

#include <algorithm>
#include <vector>

#include "core/translation/translation_policy.h"

namespace glossweave {

namespace {

using Kind = SelectionIssue::Kind;
using RecoveryStep = CopySelectionOperation::RecoveryStep;

SelectionReadResult issue(SelectionIssue value) {
  return SelectionReadResult::issue(std::move(value));
}

// The translation policy's verdict on a captured text.
SelectionReadResult checkedText(std::optional<std::string> text) {
  if (!text) return issue(Kind::noSelection);
  try {
    TranslationPolicy::validateSource(*text);
  } catch (const TranslationError& error) {
    if (error == TranslationError::Code::emptySource) return issue(Kind::noSelection);
    return issue(SelectionIssue::invalidSource(error));
  }
  return SelectionReadResult::selected(std::move(*text));
}

// Puts the snapshot back over generation `replacing`, the write made off the main thread where the
// pasteboard can; a write that fails to run counts as refused. The snapshot (megabytes, at times)
// is not copied on the way: the caller keeps it until this ends.
Task<bool> putBack(SelectionPasteboard& pasteboard, const SelectionClipboardSnapshot& snapshot,
                   std::int64_t replacing) {
  try {
    Task<bool> write = pasteboard.writeBack(snapshot, replacing);
    co_return co_await std::move(write);
  } catch (...) {
    co_return false;
  }
}

}  // namespace

SelectionReadResult CopySelectionOperation::readTerminalSelection(CopySourceAccess& access) {
  try {
    return checkedText(access.terminalSelection());
  } catch (...) {
    return issue(selectionIssue(std::current_exception()));
  }
}

std::string_view rawValue(RecoveryStep step) {
  return step == RecoveryStep::menu ? "menu" : "focusedWindow";
}

Task<CopyCaptureReport> CopySelectionOperation::capture(std::shared_ptr<CopySourceAccess> access,
                                                        SelectionPasteboard& pasteboard,
                                                        CancellationSource cancellation, Duration timeout,
                                                        Duration pollInterval, Duration fallbackRetryDelay) {
  // Phase 1: before the keystroke; nothing to restore on these paths.
  if (cancellation.isCancelled()) co_return CopyCaptureReport{issue(Kind::unavailable), std::nullopt};
  try {
    access->validate();
  } catch (...) {
    co_return CopyCaptureReport{issue(selectionIssue(std::current_exception())), std::nullopt};
  }
  // A terminal gets no keystroke (Ctrl+C would interrupt its job) and its clipboard is not touched.
  if (access->sourceIsTerminal()) co_return CopyCaptureReport{readTerminalSelection(*access), std::nullopt};
  SelectionClipboardSnapshot snapshot;
  try {
    snapshot = co_await pasteboard.readSnapshot();
  } catch (...) {
    co_return CopyCaptureReport{issue(selectionIssue(std::current_exception())), std::nullopt};
  }
  if (cancellation.isCancelled()) co_return CopyCaptureReport{issue(Kind::unavailable), std::nullopt};
  std::int32_t source = access->sourceProcessIdentifier().value_or(0);
  try {
    if (cancellation.isCancelled()) throw CancelledError();
    access->validate();
    if (pasteboard.changeCount() != snapshot.changeCount)
      throw SelectionAccessFailure(Kind::clipboardUnavailable);
    access->postCopyCommand(false);
  } catch (...) {
    co_return CopyCaptureReport{issue(selectionIssue(std::current_exception())), std::nullopt};
  }

  // From here on the copy we asked for may land at any time: every exit that does not put the
  // snapshot back leaves a guard that will. The guard takes the snapshot over (each use ends the
  // capture): copying megabytes would hold up the main thread.
  auto gaveUp = [&](SelectionIssue value) {
    const std::int64_t generation = snapshot.changeCount;
    return CopyCaptureReport{issue(std::move(value)),
                             ClipboardGuard{std::move(snapshot), source, generation}};
  };
  // The user pressed a key or a button: a copy in the source may now be the user's own, so nothing
  // is restored and nothing is guarded.
  const CopyCaptureReport userActed{issue(Kind::unavailable), std::nullopt};

  // Phase 2.
  Executor& executor = co_await currentExecutor();
  const MonotonicTime start = executor.monotonicNow();
  const MonotonicTime deadline = start + timeout;
  // Recovery steps wait for no accessibility work past the capture's deadline.
  access->setDeadline(deadline);
  MonotonicTime nextRecovery = start + fallbackRetryDelay;
  std::optional<std::vector<RecoveryStep>> plan;
  std::size_t planPosition = 0;
  std::optional<std::int64_t> observed;
  std::optional<SelectionIssue> pending;
  // Copy requests made (the keystroke and each recovery step that did something): after more than
  // one, a second copy may still arrive after the first was read and put back.
  int requests = 1;

  // Phase 3: the poll loop.
  std::int64_t settled = 0;
  for (;;) {
    try {
      co_await sleepFor(pollInterval);
    } catch (...) {
      co_return gaveUp(Kind::unavailable);
    }
    if (!pending) {
      try {
        access->validate();
      } catch (...) {
        pending = selectionIssue(std::current_exception());
      }
    }
    if (access->wasInterrupted()) co_return userActed;
    const std::int64_t count = pasteboard.changeCount();
    if (count == snapshot.changeCount) {
      if (executor.monotonicNow() >= deadline) {
        if (pending) co_return gaveUp(*pending);
        if (cancellation.isCancelled()) co_return gaveUp(Kind::unavailable);
        co_return gaveUp(Kind::noSelection);
      }
      if (cancellation.isCancelled() || pending) continue;
      if (executor.monotonicNow() < nextRecovery) continue;
      if (!plan) {
        plan = access->sourceNeedsActivation() ? std::vector{RecoveryStep::focusedWindow, RecoveryStep::menu}
                                               : std::vector{RecoveryStep::menu, RecoveryStep::focusedWindow};
      }
      if (planPosition < plan->size()) {
        RecoveryStep step = (*plan)[planPosition++];
        try {
          bool performed =
              co_await recover(step, access, pasteboard, snapshot.changeCount, cancellation, deadline);
          if (performed) ++requests;
          nextRecovery = performed ? executor.monotonicNow() + fallbackRetryDelay : executor.monotonicNow();
        } catch (...) {
          pending = selectionIssue(std::current_exception());
        }
      }
      continue;
    }
    if (!observed) {
      observed = count;
      continue;
    }
    if (count == *observed) {
      settled = count;
      break;
    }
    // Changed again between two polls.
    co_return gaveUp(Kind::clipboardUnavailable);
  }

  // Phase 4: reading generation `settled`.
  try {
    access->validate();
  } catch (...) {
    pending = selectionIssue(std::current_exception());
  }
  if (access->wasInterrupted()) co_return userActed;
  if (cancellation.isCancelled() || pending) {
    Task<bool> put = putBack(pasteboard, snapshot, settled);
    if (co_await std::move(put)) {
      std::optional<ClipboardGuard> guard;
      if (requests > 1) guard = ClipboardGuard{std::move(snapshot), source, pasteboard.changeCount()};
      co_return CopyCaptureReport{issue(pending.value_or(Kind::unavailable)), std::move(guard)};
    }
    co_return gaveUp(Kind::clipboardUnavailable);
  }
  std::optional<std::string> text;
  std::exception_ptr textFailure;
  try {
    // The owner of the copy must answer within the capture's time-out too: a busy or hung source
    // holds the capture up no longer. A copy that landed just before the time-out still gets a moment.
    const MonotonicTime readDeadline = std::max(deadline, executor.monotonicNow() + minimumTextRead);
    text = co_await pasteboard.readTextBefore(settled, readDeadline);
  } catch (...) {
    textFailure = std::current_exception();
  }
  Task<bool> put = putBack(pasteboard, snapshot, settled);
  const bool restored = co_await std::move(put);
  std::optional<ClipboardGuard> guard;
  if (!restored || requests > 1) {
    const std::int64_t userGeneration = restored ? pasteboard.changeCount() : snapshot.changeCount;
    guard = ClipboardGuard{std::move(snapshot), source, userGeneration};
  }
  if (textFailure) co_return CopyCaptureReport{issue(selectionIssue(textFailure)), std::move(guard)};
  if (!restored) co_return CopyCaptureReport{issue(Kind::clipboardUnavailable), std::move(guard)};
  if (cancellation.isCancelled()) co_return CopyCaptureReport{issue(Kind::unavailable), std::move(guard)};
  co_return CopyCaptureReport{checkedText(std::move(text)), std::move(guard)};
}

Task<bool> CopySelectionOperation::recover(RecoveryStep step, std::shared_ptr<CopySourceAccess> access,
                                           SelectionPasteboard& pasteboard, std::int64_t snapshotChangeCount,
                                           CancellationSource cancellation, MonotonicTime deadline) {
  Executor& executor = co_await currentExecutor();
  auto stillPending = [cancellation, deadline, &executor, &pasteboard, snapshotChangeCount] {
    return !cancellation.isCancelled() && executor.monotonicNow() < deadline &&
           pasteboard.changeCount() == snapshotChangeCount;
  };
  if (!stillPending()) co_return false;
  access->validate();
  if (step == RecoveryStep::menu) co_return co_await access->requestMenuCopy(stillPending);

  co_await access->prepareFocusedWindow();
  if (!stillPending()) co_return false;
  if (cancellation.isCancelled()) throw CancelledError();
  access->validate();
  if (pasteboard.changeCount() != snapshotChangeCount)
    throw SelectionAccessFailure(Kind::clipboardUnavailable);
  access->postCopyCommand(true);
  co_return true;
}

Task<void> CopySelectionOperation::guardClipboard(SelectionPasteboard& pasteboard, ClipboardGuard guard,
                                                  Duration grace, Duration pollInterval,
                                                  std::function<bool()> userActed,
                                                  std::function<bool()> waitingOnSource) {
  Executor& executor = co_await currentExecutor();
  MonotonicTime deadline = executor.monotonicNow() + grace;
  std::int64_t baseline = guard.userGeneration;
  std::optional<std::int64_t> seen;
  for (;;) {
    // The owner process cannot tell our late copy from the user's own copy in the source: the
    // guard ends at the user's first key or button press there.
    if (userActed()) co_return;
    // A source stopped or busy with our keystroke queued copies whenever it gets to it: the grace
    // runs from then.
    if (waitingOnSource()) deadline = std::max(deadline, executor.monotonicNow() + grace);
    const std::int64_t count = pasteboard.changeCount();
    if (count != baseline) {
      const std::optional<std::int32_t> owner = pasteboard.ownerProcessIdentifier();
      // A clipboard its last writer emptied by exiting (the source taking its late copy along)
      // holds nobody's content: the snapshot goes back, as a restore does after a dead owner.
      if (!owner) {
        Task<bool> put = putBack(pasteboard, guard.snapshot, count - 1);
        if (!co_await std::move(put)) co_return;
        baseline = pasteboard.changeCount();
        seen.reset();
        continue;
      }
      // Only the source's own write is ours to undo; an unknown writer is left alone.
      if (*owner != guard.source) co_return;
      if (seen == count || executor.monotonicNow() >= deadline) {
        Task<bool> put = putBack(pasteboard, guard.snapshot, count);
        if (!co_await std::move(put)) co_return;
        // A second keystroke may still bring a second copy: keep watching until the grace ends.
        baseline = pasteboard.changeCount();
        seen.reset();
      } else {
        seen = count;
      }
    } else {
      seen.reset();
    }
    if (executor.monotonicNow() >= deadline) co_return;
    try {
      co_await sleepFor(pollInterval);
    } catch (...) {
      co_return;
    }
  }
}

}  // namespace glossweave
