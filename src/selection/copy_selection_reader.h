#pragma once

// The selection reader the session uses for every capture: one capture at a time, each with a fresh
// copy source access; failures are outcomes, never errors.

#include <functional>
#include <memory>
#include <optional>

#include "base/async_value.h"
#include "base/task.h"
#include "platform/platform.h"
#include "selection/accessibility_selection_reader.h"
#include "selection/copy_selection_operation.h"
#include "selection/late_copy_watch.h"
#include "selection/selection_model.h"
#include "selection/selection_pasteboard.h"

namespace glossweave {

struct CopySelectionConfiguration {
  std::shared_ptr<CopySourceAccess> sourceAccess;
  Duration timeout{};
  Duration pollInterval{};
  Duration fallbackRetryDelay{};
  // How long after giving up the capture still puts the user's clipboard back should the source's
  // copy land late: after it gave up, or after the source handled our keystroke, whichever is later.
  Duration lateCopyGrace{};
  // How long after giving up a source that has not handled our keystroke (busy, or not answering
  // at all) is still waited for.
  Duration lateCopyLimit = std::chrono::seconds(10);
  // However long the source stays stopped or frozen, the guard ends this long after the give-up.
  Duration lateCopyOverallLimit = std::chrono::minutes(10);
};

class CopySelectionReader final : public SelectionReading {
 public:
  using ConfigurationFactory = std::function<CopySelectionConfiguration(bool allowsActivation)>;

  static constexpr Duration inputReleaseWait = std::chrono::milliseconds(600);
  // How long the source's accessibility answers before the keystroke (finding, focusing and
  // classifying its element) may take: an application busy for a moment (a selection of megabytes
  // just made) still answers, one that hangs ends the capture. Longer than the copy's own time-out,
  // which a loaded desktop's accessibility round trips alone could use up.
  static constexpr Duration preparationWait = std::chrono::seconds(2);

  // Captures run as tasks on `main`, which outlives the reader.
  CopySelectionReader(ConfigurationFactory configuration, std::shared_ptr<SelectionPasteboard> pasteboard,
                      Executor& main);

  // The production reader on a desktop: its accessibility work runs on `accessibilityExecutor`, or
  // on a thread of its own when none is given; the clipboard's snapshot time limit runs on `clock`
  // (the main executor's clock when none is given).
  static std::unique_ptr<CopySelectionReader> system(Platform platform, Executor& main,
                                                     Executor* accessibilityExecutor = nullptr,
                                                     std::function<MonotonicTime()> clock = {});

  Task<std::optional<SelectionReadOutcome>> readSelection(SelectionTarget target,
                                                          bool allowsActivation) override;
  // Reading by source alone is not offered by the copy capture.
  Task<SelectionReadResult> readSelection(SourceApplicationID source) override;

  // Whether the clipboard may still change because of a capture: one still running (it reaches its
  // bounded end and puts the user's content back), or a source given up on whose copy is still
  // expected by its guard. Quitting waits for it a moment, since once this program is gone nothing
  // puts the user's content back.
  bool clipboardMayStillChange() const { return captureRunning() || (watch_ && watch_->expectsCopy()); }
  static constexpr Duration quitWaitForLateCopy = std::chrono::seconds(5);

  // Whether a capture is still running.
  bool captureRunning() const { return tail_ && !tail_->isComplete(); }

  // Whether a capture is still running, or the clipboard still watched for a source's late copy.
  bool hasOutstandingCapture() const { return captureRunning() || (watch_ && watch_->active()); }

  // What the availability light saw of a source's offered selection, asked on the main executor as
  // a capture is asked for (the state at the click). Without it, an offered selection counts only
  // where the accessible tree shows the same text selected, or the source is a terminal.
  void setObservedOffer(std::function<ObservedOffer(const SourceApplicationID&)> observed) {
    observedOffer_ = std::move(observed);
  }

  // Ends the threads the reader made for itself (accessibility work, clipboard reads), after the work
  // running there: called before the desktop they use goes away, also while a capture's task is
  // still held somewhere. Their later work is dropped; the reader stays usable only as an object.
  void stop();

 private:
  static Task<void> captureWork(std::optional<AsyncValue<>> predecessor, CancellationSource cancellation,
                                SelectionTarget target, bool allowsActivation,
                                std::shared_ptr<SelectionPasteboard> pasteboard,
                                ConfigurationFactory configuration, AsyncValue<SelectionReadOutcome> outcome,
                                AsyncValue<> done, std::shared_ptr<LateCopyWatch> watch,
                                ObservedOffer observed);

  ConfigurationFactory configuration_;
  std::function<void()> stopThreads_;
  std::shared_ptr<SelectionPasteboard> pasteboard_;
  Executor& main_;
  // The last capture's end: captures run one after the other (a source's late copy, watched for
  // after one ended, holds up none).
  std::optional<AsyncValue<>> tail_;
  std::shared_ptr<LateCopyWatch> watch_;
  std::function<ObservedOffer(const SourceApplicationID&)> observedOffer_;
};

}  // namespace glossweave
