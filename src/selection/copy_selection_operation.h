#pragma once

// The heart of a capture: the route (`routeFor`) chooses how the selection is read. Where the source
// offers its current selection without a keystroke, it is read there; otherwise, where the copy keystroke
// is known to copy it, the copy path (`copy`) saves the clipboard, makes the source copy with a posted
// keystroke, watches the clipboard's change count until a new generation shows up and holds, tries up to
// two recovery steps when nothing happens, reads the text, puts the saved clipboard back and checks it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/task.h"
#include "selection/copy_source_access.h"
#include "selection/late_copy_watch.h"
#include "selection/selection_model.h"
#include "selection/selection_pasteboard.h"
#include "selection/selection_route.h"

namespace glossweave {

struct CopyCaptureReport {
  SelectionReadResult result;
  // Present when a copy we asked for may still land on the clipboard (the capture gave up without
  // putting the snapshot back, or made more than one copy request), or when its text was read: a
  // clipboard manager that read the copy may serve it again after the put-back (no copy is then
  // expected of the source).
  std::optional<ClipboardGuard> pendingRestore;
  // Whether the source was asked to copy (the clipboard may have changed since the snapshot).
  bool copyRequested = false;
  // Without `pendingRestore`: the generation of the user's content put back.
  std::optional<std::int64_t> restoredGeneration;
  // The text of the source's copy, when it was read: a clipboard manager serving it again later is
  // serving the source's copy.
  std::optional<std::string> copied;
};

struct CopySelectionOperation {
  enum class RecoveryStep { menu, focusedWindow };

  // The least time the copy's owner is given to answer, however close to the time-out the copy came.
  static constexpr Duration minimumTextRead = SelectionPasteboard::minimumTextRead;

  // The whole capture; never fails. Runs on the main executor. The caller keeps `pasteboard` alive.
  // `cancellation` is the capture's own flag: the caller sets it, the capture checks it at each step.
  // `lateCopyOf` tells whether generation `count`, whose owner is the process given, is an earlier
  // capture's late copy (a source still watched, or a manager's take-over of its copy): one landing
  // while this capture waits for its own copy is put back at once and the wait goes on.
  // `observed` is what the availability light saw of the source's offered selection: with what the
  // source shows (the access) and what it offers now, it chooses how the selection is read
  // (`routeFor`): read where it is offered, without a keystroke and without touching the clipboard,
  // or copied, or neither.
  static Task<CopyCaptureReport> capture(
      std::shared_ptr<CopySourceAccess> access, SelectionPasteboard& pasteboard,
      CancellationSource cancellation, Duration timeout, Duration pollInterval, Duration fallbackRetryDelay,
      std::function<Task<bool>(std::int32_t, std::int64_t)> lateCopyOf = {}, ObservedOffer observed = {});

  // The copy path the route chose: save the clipboard, make the source (`source`, its process) copy
  // with a posted keystroke, wait for the copy to hold (with up to two recovery steps), read it, put
  // the saved clipboard back. Never fails.
  static Task<CopyCaptureReport> copy(std::shared_ptr<CopySourceAccess> access,
                                      SelectionPasteboard& pasteboard, CancellationSource cancellation,
                                      Duration timeout, Duration pollInterval, Duration fallbackRetryDelay,
                                      std::function<Task<bool>(std::int32_t, std::int64_t)> lateCopyOf,
                                      std::int32_t source);

  // One recovery step: whether it did something; may fail with SelectionAccessFailure.
  static Task<bool> recover(RecoveryStep step, std::shared_ptr<CopySourceAccess> access,
                            SelectionPasteboard& pasteboard, std::int64_t snapshotChangeCount,
                            CancellationSource cancellation, MonotonicTime deadline);

  // The route's verdict where no keystroke is sent: the offered text as the translation's policy
  // takes it, or the issue that says why nothing is read. Never fails.
  static SelectionReadResult readWithoutCopy(SelectionRoute route, const std::optional<OfferedRead>& offered);
};

std::string_view rawValue(CopySelectionOperation::RecoveryStep step);

}  // namespace glossweave
