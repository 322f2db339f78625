#include "selection/copy_selection_reader.h"

#include "base/threaded_executor.h"

namespace glossweave {

namespace {

using Kind = SelectionIssue::Kind;
using std::chrono::milliseconds;

// The watched source's waiting rules: within the bounded wait (time stopped or frozen does not count),
// and whether it shows that it still holds our keystroke. Made outside the capture's coroutine.
void setWaitRules(LateCopyWatch::Source& source, const std::shared_ptr<CopySourceAccess>& access,
                  Executor& executor, const CopySelectionConfiguration& settings) {
  struct Wait {
    MonotonicTime limit;
    MonotonicTime overall;
  };
  const MonotonicTime now = executor.monotonicNow();
  auto wait = std::make_shared<Wait>(Wait{now + settings.lateCopyLimit, now + settings.lateCopyOverallLimit});
  auto within = [access, &executor, wait, limit = settings.lateCopyLimit] {
    const MonotonicTime time = executor.monotonicNow();
    // A source that ended copies nothing more: only its grace remains.
    if (time >= wait->overall || access->sourceEnded()) return false;
    if (access->sourceIsStopped()) {
      wait->limit = time + limit;
      return true;
    }
    return time < wait->limit;
  };
  source.waiting = within;
  source.holdsKeystroke = [access, within] {
    return within() && (access->sourceIsStopped() || access->keystrokeMayBePending());
  };
}

}  // namespace

CopySelectionReader::CopySelectionReader(ConfigurationFactory configuration,
                                         std::shared_ptr<SelectionPasteboard> pasteboard, Executor& main)
    : configuration_(std::move(configuration)), pasteboard_(std::move(pasteboard)), main_(main) {}

std::unique_ptr<CopySelectionReader> CopySelectionReader::system(Platform platform, Executor& main,
                                                                 Executor* accessibilityExecutor,
                                                                 std::function<MonotonicTime()> clock) {
  auto accessibility =
      accessibilityExecutor
          ? std::make_shared<AccessibilitySelectionReader>(platform.accessibility, platform.events,
                                                           platform.workspace, *accessibilityExecutor)
          : std::make_shared<AccessibilitySelectionReader>(platform.accessibility, platform.events,
                                                           platform.workspace);
  if (!clock) clock = [&main] { return main.monotonicNow(); };
  // The clipboard is read where waiting on its owner holds up nothing: with the accessibility work
  // where that is given (tests run both on their main executor), else on a thread of its own.
  struct ClipboardReads {
    std::shared_ptr<SystemSelectionPasteboard> pasteboard;
    std::unique_ptr<ThreadedExecutor> thread;  // stopped first: a read in progress ends before its pasteboard
  };
  auto reads = std::make_shared<ClipboardReads>();
  Executor* readExecutor = accessibilityExecutor;
  if (!readExecutor) {
    reads->thread = std::make_unique<ThreadedExecutor>();
    readExecutor = reads->thread.get();
  }
  reads->pasteboard =
      std::make_shared<SystemSelectionPasteboard>(platform.pasteboard, std::move(clock), readExecutor);
  // The pasteboard handed out keeps its read thread alive.
  std::shared_ptr<SelectionPasteboard> pasteboard(reads, reads->pasteboard.get());
  auto factory = [accessibility, platform](bool allowsActivation) {
    CopySelectionConfiguration configuration;
    configuration.sourceAccess =
        std::make_shared<SystemCopySourceAccess>(!allowsActivation, *accessibility, platform);
    configuration.timeout = allowsActivation ? milliseconds(750) : milliseconds(800);
    configuration.pollInterval = milliseconds(20);
    configuration.fallbackRetryDelay = allowsActivation ? milliseconds(80) : milliseconds(220);
    configuration.lateCopyGrace = milliseconds(1000);
    return configuration;
  };
  auto reader = std::make_unique<CopySelectionReader>(std::move(factory), std::move(pasteboard), main);
  reader->stopThreads_ = [accessibility, reads] {
    accessibility->stop();
    if (reads->thread) reads->thread->stop();
  };
  return reader;
}

void CopySelectionReader::stop() {
  if (stopThreads_) std::exchange(stopThreads_, nullptr)();
}

Task<SelectionReadResult> CopySelectionReader::readSelection(SourceApplicationID) {
  co_return SelectionReadResult::issue(Kind::unsupported);
}

Task<std::optional<SelectionReadOutcome>> CopySelectionReader::readSelection(SelectionTarget target,
                                                                             bool allowsActivation) {
  std::optional<AsyncValue<>> predecessor;
  if (tail_ && !tail_->isComplete()) predecessor = tail_;
  if (!watch_) watch_ = std::make_shared<LateCopyWatch>(pasteboard_, main_);
  CancellationSource cancellation;
  AsyncValue<SelectionReadOutcome> outcome;
  AsyncValue<> done;
  const ObservedOffer observed = observedOffer_ ? observedOffer_(target.source) : ObservedOffer{};
  (void)spawn(main_, captureWork(std::move(predecessor), cancellation, target, allowsActivation, pasteboard_,
                                 configuration_, outcome, done, watch_, observed));
  tail_ = done;

  // Cancelling the caller only marks the capture; the work runs on to its next check and the
  // caller still waits for its outcome.
  CancellationToken token = co_await currentCancellation();
  SelectionReadOutcome result{target.source, SelectionReadResult::issue(Kind::unavailable),
                              SelectionTextKind::unknown};
  {
    CancellationRegistration registration = token.onCancel([cancellation] { cancellation.cancel(); });
    result = co_await outcome.waitIgnoringCancellation();
  }
  if (cancellation.isCancelled())
    co_return SelectionReadOutcome{target.source, SelectionReadResult::issue(Kind::unavailable),
                                   SelectionTextKind::unknown};
  co_return result;
}

Task<void> CopySelectionReader::captureWork(std::optional<AsyncValue<>> predecessor,
                                            CancellationSource cancellation, SelectionTarget target,
                                            bool allowsActivation,
                                            std::shared_ptr<SelectionPasteboard> pasteboard,
                                            ConfigurationFactory configuration,
                                            AsyncValue<SelectionReadOutcome> outcome, AsyncValue<> done,
                                            std::shared_ptr<LateCopyWatch> watch, ObservedOffer observed) {
  if (predecessor) co_await predecessor->waitIgnoringCancellation();
  auto failed = [&](SelectionIssue issue) {
    return SelectionReadOutcome{target.source, SelectionReadResult::issue(std::move(issue)),
                                SelectionTextKind::unknown};
  };
  // The same source has not handled our last keystroke yet (it is stopped or busy): another one
  // would only queue behind it, and the watch keeps looking out for its copy.
  if (cancellation.isCancelled() || watch->waitingOn(target.source)) {
    outcome.complete(failed(Kind::unavailable));
    done.complete();
    co_return;
  }
  CopySelectionConfiguration settings = configuration(allowsActivation);
  if (cancellation.isCancelled()) {
    outcome.complete(failed(Kind::unavailable));
    done.complete();
    co_return;
  }
  std::shared_ptr<CopySourceAccess> access = settings.sourceAccess;
  try {
    access->begin(target);
  } catch (...) {
    outcome.complete(failed(access->explained(selectionIssue(std::current_exception()))));
    done.complete();
    co_return;
  }

  SelectionReadOutcome result = failed(Kind::unavailable);
  std::optional<CopyCaptureReport> report;
  bool paused = false;
  try {
    Executor& executor = co_await currentExecutor();
    const MonotonicTime inputDeadline = executor.monotonicNow() + inputReleaseWait;
    for (;;) {
      const bool held = access->inputHeld();
      if (!held && !cancellation.isCancelled()) break;
      if (cancellation.isCancelled() || executor.monotonicNow() >= inputDeadline)
        throw SelectionAccessFailure(Kind::unavailable);
      access->validate();
      co_await sleepFor(settings.pollInterval);
    }
    access->validate();
    // Preparing the target is accessibility work on a source that may not answer: bounded too, and
    // given up at once when the capture is cancelled (nothing was asked of the source yet).
    access->setDeadline(executor.monotonicNow() + preparationWait);
    access->setCancellation(cancellation.token());
    SelectionTextKind kind = co_await access->prepareTarget();
    // Sources of earlier captures may still copy late: what they wrote is put back before the
    // clipboard is saved, and while this capture runs it undoes their writes itself.
    paused = true;
    co_await watch->pause();
    std::function<Task<bool>(std::int32_t, std::int64_t)> lateCopyOf;
    if (watch->active())
      lateCopyOf = [watch](std::int32_t process, std::int64_t count) {
        return watch->carriesLateCopy(process, count);
      };
    report = co_await CopySelectionOperation::capture(access, *pasteboard, cancellation, settings.timeout,
                                                      settings.pollInterval, settings.fallbackRetryDelay,
                                                      std::move(lateCopyOf), observed);
    result = SelectionReadOutcome{target.source, std::move(report->result), kind};
  } catch (...) {
    result = failed(selectionIssue(std::current_exception()));
  }
  if (const SelectionIssue* issue = result.result.issue())
    result.result = SelectionReadResult::issue(access->explained(*issue));

  using Clipboard = LateCopyWatch::Handover::Clipboard;
  LateCopyWatch::Handover handover;
  if (report && report->pendingRestore) {
    // The copy may still land: the source is watched, keeping the access to see the user's input.
    // A source stopped or frozen with our keystroke queued is waited for until it resumes (at most
    // `lateCopyOverallLimit` after the give-up), and one that runs for `lateCopyLimit` of its running
    // time, whatever it answers to a ping: toolkits answer one before the key queued ahead of it
    // (Qt's main loop, a browser's other process). Time spent stopped or frozen does not count.
    Executor& executor = co_await currentExecutor();
    ClipboardGuard& guard = *report->pendingRestore;
    handover.clipboard = Clipboard::users;
    handover.userGeneration = guard.userGeneration;
    handover.snapshot = std::move(guard.snapshot);
    LateCopyWatch::Source source;
    source.application = target.source;
    source.processIdentifier = guard.source;
    source.grace = settings.lateCopyGrace;
    source.pollInterval = settings.pollInterval;
    source.copiesExpected = guard.copiesExpected;
    source.userActed = [access] { return access->userActedInSource(); };
    source.userCopied = [access] { return access->userCopiedInSource(); };
    source.pressedIn = [access](std::int32_t process) { return access->pressedIn(process); };
    source.copied = std::move(report->copied);
    setWaitRules(source, access, executor, settings);
    source.finished = [access] { access->finish(); };
    handover.source = std::move(source);
  } else {
    access->finish();
    if (report && report->restoredGeneration) {
      handover.clipboard = Clipboard::users;
      handover.userGeneration = *report->restoredGeneration;
    } else if (report && report->copyRequested) {
      handover.clipboard = Clipboard::unknown;
    }
  }
  if (paused) watch->handOver(std::move(handover));
  outcome.complete(std::move(result));
  done.complete();
}

}  // namespace glossweave
