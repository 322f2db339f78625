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

// How often a clipboard manager's take-over of the copy is followed while it is read and put back.
constexpr int maximumTakeOvers = 3;

}  // namespace

SelectionReadResult CopySelectionOperation::readWithoutCopy(SelectionRoute route,
                                                            const std::optional<OfferedRead>& offered) {
  switch (route) {
    case SelectionRoute::offered:
      return checkedText(offered ? offered->text : std::nullopt);
    case SelectionRoute::unanswered:
      return issue(Kind::unavailable);
    case SelectionRoute::unsupported:
      return issue(Kind::unsupported);
    case SelectionRoute::noSelection:
    case SelectionRoute::copy:
      break;
  }
  return issue(Kind::noSelection);
}

std::string_view rawValue(RecoveryStep step) {
  return step == RecoveryStep::menu ? "menu" : "focusedWindow";
}

Task<CopyCaptureReport> CopySelectionOperation::capture(
    std::shared_ptr<CopySourceAccess> access, SelectionPasteboard& pasteboard,
    CancellationSource cancellation, Duration timeout, Duration pollInterval, Duration fallbackRetryDelay,
    std::function<Task<bool>(std::int32_t, std::int64_t)> lateCopyOf, ObservedOffer lightSaw) {
  // Phase 1: before the keystroke; nothing to restore on these paths.
  if (cancellation.isCancelled()) co_return CopyCaptureReport{issue(Kind::unavailable), std::nullopt};
  try {
    access->validate();
  } catch (...) {
    co_return CopyCaptureReport{issue(selectionIssue(std::current_exception())), std::nullopt};
  }
  std::int32_t source = access->sourceProcessIdentifier().value_or(0);
  // Phase 0: how the selection is read. What the source offers without a keystroke is asked first;
  // only where that is not its current selection, and the copy keystroke is known to copy it, is
  // the keystroke sent.
  {
    SelectionSourceFacts facts = access->sourceFacts();
    facts.observed = lightSaw;
    Executor& executor = co_await currentExecutor();
    Task<Pasteboard::OfferedSelection> asked =
        pasteboard.readOffered(TranslationPolicy::kMaximumSourceBytes, executor.monotonicNow() + timeout);
    Pasteboard::OfferedSelection offered = co_await std::move(asked);
    if (offered.owner && *offered.owner == source)
      facts.offered = OfferedRead{std::move(offered.text), std::move(offered.types), offered.answered};
    const SelectionRoute route = routeFor(facts);
    if (route != SelectionRoute::copy) {
      SelectionReadResult result = readWithoutCopy(route, facts.offered);
      try {
        // The source that offered it is still the same run, and the user did not act in it meanwhile.
        access->validate();
        if (access->wasInterrupted()) throw SelectionAccessFailure(Kind::unavailable);
      } catch (...) {
        result = issue(selectionIssue(std::current_exception()));
      }
      if (cancellation.isCancelled()) result = issue(Kind::unavailable);
      co_return CopyCaptureReport{std::move(result), std::nullopt};
    }
  }
  co_return co_await copy(std::move(access), pasteboard, std::move(cancellation), timeout, pollInterval,
                          fallbackRetryDelay, std::move(lateCopyOf), source);
}

Task<CopyCaptureReport> CopySelectionOperation::copy(
    std::shared_ptr<CopySourceAccess> access, SelectionPasteboard& pasteboard,
    CancellationSource cancellation, Duration timeout, Duration pollInterval, Duration fallbackRetryDelay,
    std::function<Task<bool>(std::int32_t, std::int64_t)> lateCopyOf, std::int32_t source) {
  auto pressedIn = [access](std::int32_t process) { return access->pressedIn(process); };
  SelectionClipboardSnapshot snapshot;
  // A clipboard manager taking the user's content over while it is saved (managers that own every
  // copy claim it again a moment later, and take over what an earlier capture just put back) serves
  // the same content: it is saved again from the manager, a few times at most. Any other change
  // while it is saved ends the capture before anything is asked of the source.
  for (int takeOvers = 0;; ++takeOvers) {
    const std::int64_t saving = pasteboard.changeCount();
    std::exception_ptr failure;
    try {
      snapshot = co_await pasteboard.readSnapshot();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    const SelectionIssue found = selectionIssue(failure);
    const std::int64_t now = pasteboard.changeCount();
    const bool takenOver =
        found.kind() == Kind::clipboardUnavailable && now != saving &&
        pasteboard.originOf(now, WriteEvidence{source, saving, pressedIn}) == WriteOrigin::usersContent;
    if (!takenOver || takeOvers >= maximumTakeOvers || cancellation.isCancelled())
      co_return CopyCaptureReport{issue(found), std::nullopt};
  }
  if (cancellation.isCancelled()) co_return CopyCaptureReport{issue(Kind::unavailable), std::nullopt};
  // Whose a generation is: the source's copy, the user's content (`snapshot.changeCount` holds it),
  // or someone else's new content.
  auto originOf = [&](std::int64_t generation) {
    return pasteboard.originOf(generation, WriteEvidence{source, snapshot.changeCount, pressedIn});
  };
  // A write by another process that carries the source's copy: a clipboard manager's take-over.
  auto takenOver = [&](std::int64_t generation) {
    const std::optional<PasteboardWrite> write = pasteboard.writeOf(generation);
    return write && write->process != source && originOf(generation) == WriteOrigin::source;
  };
  try {
    if (cancellation.isCancelled()) throw CancelledError();
    access->validate();
    // A clipboard manager taking the saved content over meanwhile changes nothing of it.
    const std::int64_t now = pasteboard.changeCount();
    if (now != snapshot.changeCount && originOf(now) != WriteOrigin::usersContent)
      throw SelectionAccessFailure(Kind::clipboardUnavailable);
    snapshot.changeCount = now;
    access->postCopyCommand(false);
  } catch (...) {
    co_return CopyCaptureReport{issue(selectionIssue(std::current_exception())), std::nullopt};
  }

  // From here on the copy we asked for may land at any time: every exit that does not put the
  // snapshot back leaves a guard that will. The guard takes the snapshot over (each use ends the
  // capture): copying megabytes would hold up the main thread.
  // `snapshot.changeCount` is the generation that holds the user's content: the snapshot's, or the
  // one put back over an earlier capture's late copy.
  // Copy requests made (the keystroke and each recovery step that did something): after more than
  // one, a second copy may still arrive after the first was read and put back.
  int requests = 1;
  auto gaveUp = [&](SelectionIssue value) {
    const std::int64_t generation = snapshot.changeCount;
    return CopyCaptureReport{issue(std::move(value)),
                             ClipboardGuard{std::move(snapshot), source, generation, requests}, true};
  };
  // The user pressed a key or a button: a copy in the source may now be the user's own, so nothing
  // is restored and nothing is guarded.
  const CopyCaptureReport userActed{issue(Kind::unavailable), std::nullopt, true};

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
  // Copies by the source seen while waiting for one to hold.
  int sourceCopies = 0;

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
    if (access->wasInterrupted()) {
      // A key or a click in a source that may still hold our keystroke comes after it (a source
      // handles its input in order): the copy it makes first is ours, and the guard undoes it (the
      // watch takes a later one, or one after a copy key there, for the user's own).
      if (!access->userCopiedInSource() && access->keystrokeMayBePending())
        co_return gaveUp(Kind::unavailable);
      co_return userActed;
    }
    const std::int64_t count = pasteboard.changeCount();
    if (count == snapshot.changeCount) {
      if (executor.monotonicNow() >= deadline) {
        if (pending) co_return gaveUp(*pending);
        if (cancellation.isCancelled()) co_return gaveUp(Kind::unavailable);
        // A source still busy with the keystroke did not answer in time: that is not a missing
        // selection. One that handled it, or cannot tell, copied nothing.
        if (access->keystrokeUnanswered()) co_return gaveUp(Kind::unavailable);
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
    // The copy seen at the last poll still holding needs no look at its owner (another round trip).
    if (observed && count == *observed) {
      settled = count;
      break;
    }
    const std::optional<std::int32_t> owner = pasteboard.ownerProcessIdentifier();
    // A clipboard manager that owns every copy serves the source's copy as its own within
    // milliseconds: a write carrying what the source has just copied is the source's copy, whoever
    // serves it.
    const WriteOrigin origin = owner && *owner != source ? originOf(count) : WriteOrigin::source;
    const bool managerCopy = owner && *owner != source && origin == WriteOrigin::source;
    if (owner && *owner != source && !managerCopy) {
      // An earlier capture's source copying late: its copy is undone, and this capture's own copy
      // is still waited for.
      bool lateCopy = false;
      if (lateCopyOf) {
        Task<bool> asked = lateCopyOf(*owner, count);
        lateCopy = co_await std::move(asked);
      }
      if (lateCopy) {
        Task<bool> put = putBack(pasteboard, snapshot, count);
        if (!co_await std::move(put)) co_return gaveUp(Kind::clipboardUnavailable);
        snapshot.changeCount = pasteboard.changeCount();
        observed.reset();
        continue;
      }
      // A clipboard manager taking over what the snapshot holds (the user's content, or what an
      // earlier capture put back): no change of content, and this capture's own copy is still
      // waited for.
      if (!observed && origin == WriteOrigin::usersContent) {
        snapshot.changeCount = count;
        continue;
      }
      // Someone else's new content before the source's copy (the user's copy in an application
      // pressed in, another program's write): the user's content from now on. It is saved in place of
      // the snapshot, and this capture's own copy is still waited for and then undone back to it.
      // What cannot be saved stands, and nothing is guarded (what the capture holds is no longer the
      // user's). Where the desktop cannot tell who wrote, another owner may be a clipboard manager
      // that took the source's copy over: that is read as before. After the source's copy showed up,
      // a write over it is a change under the capture.
      if (origin == WriteOrigin::user) {
        if (observed) co_return gaveUp(Kind::clipboardUnavailable);
        try {
          Task<SelectionClipboardSnapshot> read = pasteboard.readSnapshot();
          SelectionClipboardSnapshot fresh = co_await std::move(read);
          if (fresh.changeCount != count) throw SelectionAccessFailure(Kind::clipboardUnavailable);
          snapshot = std::move(fresh);
        } catch (...) {
          co_return CopyCaptureReport{issue(Kind::clipboardUnavailable), std::nullopt, true};
        }
        observed.reset();
        continue;
      }
    }
    if (!observed) {
      observed = count;
      sourceCopies = 1;
      continue;
    }
    // The copy seen taken over by a manager: the same copy, waited for to hold as it is.
    if (managerCopy) {
      observed = count;
      continue;
    }
    // Changed again between two polls: by the source answering a further request of ours (a recovery
    // step taken while it was still copying a large selection), that newer copy is waited for to hold;
    // by anyone else, or more often than asked, it is a change under the capture.
    if (owner && *owner == source && sourceCopies < requests) {
      observed = count;
      ++sourceCopies;
      continue;
    }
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
    // The copy's text, read at once (briefly, also once the capture is cancelled by a click, the
    // tray menu or a quit): a clipboard manager that took the copy in may serve it again after the
    // put-back, which only its text tells.
    std::optional<std::string> copied;
    try {
      copied = co_await pasteboard.readTextBefore(settled, executor.monotonicNow() + minimumTextRead,
                                                  TranslationPolicy::kMaximumSourceBytes);
    } catch (...) {
    }
    Task<bool> put = putBack(pasteboard, snapshot, settled);
    if (co_await std::move(put)) {
      const std::int64_t restored = pasteboard.changeCount();
      // The copy was put back: each further request may still bring one, and a manager may serve the
      // copy again; the watch looks out for both.
      ClipboardGuard guard{std::move(snapshot), source, restored, requests - 1};
      co_return CopyCaptureReport{issue(pending.value_or(Kind::unavailable)), std::move(guard), true,
                                  restored, std::move(copied)};
    }
    co_return gaveUp(Kind::clipboardUnavailable);
  }
  // A copy of files (a file manager's selection) carries their paths as text: no text was selected,
  // and none of it goes anywhere.
  bool copiedFiles = false;
  {
    Task<std::optional<std::vector<std::string>>> listed =
        pasteboard.readTypesBefore(settled, std::max(deadline, executor.monotonicNow() + minimumTextRead));
    const std::optional<std::vector<std::string>> types = co_await std::move(listed);
    copiedFiles = types && carriesFiles(*types);
  }
  std::optional<std::string> text;
  std::exception_ptr textFailure;
  // A manager taking the copy over while it is read serves the same copy: it is read again from
  // the manager, a few times at most.
  for (int takeOvers = 0;; ++takeOvers) {
    textFailure = nullptr;
    try {
      // The owner of the copy must answer within the capture's time-out too: a busy or hung source
      // holds the capture up no longer. A copy that landed just before the time-out still gets a
      // moment.
      const MonotonicTime readDeadline = std::max(deadline, executor.monotonicNow() + minimumTextRead);
      // A text past the translation's limit is refused as too long: more of it than tells is not read.
      text =
          co_await pasteboard.readTextBefore(settled, readDeadline, TranslationPolicy::kMaximumSourceBytes);
    } catch (...) {
      textFailure = std::current_exception();
    }
    const std::int64_t now = pasteboard.changeCount();
    if (!textFailure || takeOvers >= maximumTakeOvers || now == settled || !takenOver(now)) break;
    try {
      co_await sleepFor(pollInterval);
    } catch (...) {
    }
    settled = pasteboard.changeCount();
  }
  bool restored = false;
  for (int attempt = 0; attempt <= maximumTakeOvers; ++attempt) {
    const std::int64_t replacing = attempt == 0 ? settled : pasteboard.changeCount();
    Task<bool> put = putBack(pasteboard, snapshot, replacing);
    restored = co_await std::move(put);
    if (restored) break;
    // The source answering a further request of ours wrote again while its copy was read, or a
    // manager took the copy over meanwhile: that copy is ours too, and goes as the first did.
    const std::int64_t now = pasteboard.changeCount();
    const bool againBySource =
        requests > 1 && pasteboard.ownerProcessIdentifier() == std::optional<std::int32_t>(source);
    if (!(againBySource && attempt == 0) && !takenOver(now)) break;
  }
  const std::int64_t userGeneration = restored ? pasteboard.changeCount() : snapshot.changeCount;
  CopyCaptureReport report{checkedText(std::nullopt), std::nullopt, true, std::nullopt, text};
  // The source's copy may still land (not put back, or a further request's), or a clipboard manager
  // that read it may serve it again after the put-back: the watch looks out for it.
  if (!restored || requests > 1 || text)
    report.pendingRestore =
        ClipboardGuard{std::move(snapshot), source, userGeneration, restored ? requests - 1 : requests};
  else
    report.restoredGeneration = userGeneration;
  if (textFailure)
    report.result = issue(selectionIssue(textFailure));
  else if (!restored)
    report.result = issue(Kind::clipboardUnavailable);
  else if (cancellation.isCancelled())
    report.result = issue(Kind::unavailable);
  else if (copiedFiles)
    report.result = issue(Kind::noSelection);
  else
    report.result = checkedText(std::move(text));
  co_return report;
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
  // A source that has not handled our keystroke yet (busy, or one that cannot be asked) copies once
  // it gets to it: a second request would queue behind it and keep it busy just when its copy is read.
  if (access->keystrokeMayBePending()) co_return false;
  if (step == RecoveryStep::menu) co_return co_await access->requestMenuCopy(stillPending);

  co_await access->prepareFocusedWindow();
  if (!stillPending()) co_return false;
  // The source was in front for the first keystroke and still is: another one would only repeat
  // it, and keep a source still copying a large selection busy just when its copy is read.
  if (access->sessionKeystrokeRepeatsTheFirst()) co_return false;
  if (cancellation.isCancelled()) throw CancelledError();
  access->validate();
  if (pasteboard.changeCount() != snapshotChangeCount)
    throw SelectionAccessFailure(Kind::clipboardUnavailable);
  access->postCopyCommand(true);
  co_return true;
}

}  // namespace glossweave
