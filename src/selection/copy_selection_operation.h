#pragma once

// The heart of a capture: save the clipboard, make the source copy with a posted keystroke, watch
// the clipboard's change count until a new generation shows up and holds, try up to two recovery
// steps when nothing happens, read the text, put the saved clipboard back and check the text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/cancellation.h"
#include "base/task.h"
#include "selection/copy_source_access.h"
#include "selection/selection_model.h"
#include "selection/selection_pasteboard.h"

namespace glossweave {

// The user's clipboard, still to be put back should the source's copy land after the capture gave
// up on it.
struct ClipboardGuard {
  SelectionClipboardSnapshot snapshot;
  std::int32_t source = 0;
  // The generation that holds the user's content: the snapshot's, or the restored one.
  std::int64_t userGeneration = 0;
};

struct CopyCaptureReport {
  SelectionReadResult result;
  // Present when a copy we asked for may still land on the clipboard: the capture gave up without
  // putting the snapshot back, or made more than one copy request.
  std::optional<ClipboardGuard> pendingRestore;
};

struct CopySelectionOperation {
  enum class RecoveryStep { menu, focusedWindow };

  // The least time the copy's owner is given to answer, however close to the time-out the copy came.
  static constexpr Duration minimumTextRead = std::chrono::milliseconds(150);

  // The whole capture; never fails. Runs on the main executor. The caller keeps `pasteboard` alive.
  // `cancellation` is the capture's own flag: the caller sets it, the capture checks it at each step.
  static Task<CopyCaptureReport> capture(std::shared_ptr<CopySourceAccess> access,
                                         SelectionPasteboard& pasteboard, CancellationSource cancellation,
                                         Duration timeout, Duration pollInterval,
                                         Duration fallbackRetryDelay);

  // One recovery step: whether it did something; may fail with SelectionAccessFailure.
  static Task<bool> recover(RecoveryStep step, std::shared_ptr<CopySourceAccess> access,
                            SelectionPasteboard& pasteboard, std::int64_t snapshotChangeCount,
                            CancellationSource cancellation, MonotonicTime deadline);

  // After a capture gave up: for up to `grace`, puts the snapshot back as soon as the clipboard
  // holds a settled change written by the source (the copy we asked for, landing late or twice);
  // leaves it alone once anyone else wrote, and ends as soon as `userActed` (a key or button press
  // in the source: from then on a copy there may be the user's own). While `waitingOnSource` (the
  // source is stopped, or has not yet handled our keystroke), the grace starts again: such a source
  // acts on the keystroke whenever it gets to it.
  static Task<void> guardClipboard(SelectionPasteboard& pasteboard, ClipboardGuard guard, Duration grace,
                                   Duration pollInterval, std::function<bool()> userActed,
                                   std::function<bool()> waitingOnSource);

  // A terminal source: its offered selection, read without a keystroke; never fails.
  static SelectionReadResult readTerminalSelection(CopySourceAccess& access);
};

std::string_view rawValue(CopySelectionOperation::RecoveryStep step);

}  // namespace glossweave
