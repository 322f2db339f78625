#pragma once

// One capture's short-lived access to its source application: whether the capture may go on
// (trust, event posting, secure input, the same run of the source, not stopped, no user input since
// it began), focusing the target, re-activating the source when allowed, and posting the marked
// copy keystroke (only where the capture's route says it copies the selected text).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/task.h"
#include "base/weak_guard.h"
#include "platform/platform.h"
#include "selection/accessibility_selection_reader.h"
#include "selection/selection_model.h"
#include "selection/selection_route.h"

namespace glossweave {

// Written into every keyboard event this application posts, so that its own event monitors can
// tell its keystrokes from the user's. Nonzero; fits in 48 bits.
inline constexpr std::int64_t ownEventMarker = 0x474C5357'4541;

// Shift, Control, Option and Command (Caps Lock and Function do not count).
inline constexpr std::uint64_t heldModifierMask = 0x1E0000;
// Left, right and other mouse down, and key down.
inline constexpr std::uint64_t userInputEventMask = 0x0200040A;

// Whether the user holds a mouse button or one of the held-modifier keys.
bool isInputHeld(InputState& input);

// All operations run on the main executor; "fail" means throwing SelectionAccessFailure.
class CopySourceAccess {
 public:
  virtual ~CopySourceAccess() = default;
  virtual void begin(SelectionTarget target) = 0;
  virtual void validate() = 0;
  virtual void finish() = 0;
  virtual bool sourceNeedsActivation() = 0;
  virtual bool wasInterrupted() = 0;
  // The source's process identifier while a capture runs.
  virtual std::optional<std::int32_t> sourceProcessIdentifier() = 0;
  // Whether the source (the same run) is stopped now: a keystroke that reached it is acted on
  // whenever it resumes.
  virtual bool sourceIsStopped() = 0;
  // Whether a copy keystroke posted to the source may not have been handled yet: the source was
  // asked, right after the last one, to answer once it handled it, and has not answered; or it could
  // not be asked (then it may have it still, until the caller's bounded wait ends). False once the
  // source ended.
  virtual bool keystrokeMayBePending() = 0;
  // Whether the source's run has ended (it copies nothing more).
  virtual bool sourceEnded() { return false; }
  // Whether the source shows that it is busy with the keystroke: stopped, or it has not answered the
  // question asked after it (one that cannot be asked shows nothing).
  virtual bool keystrokeUnanswered() { return false; }
  // Whether a keystroke posted at the session level now would only repeat the first: the first went
  // to the source in front on a desktop where keystrokes reach the focused window only, and the
  // source is still in front.
  virtual bool sessionKeystrokeRepeatsTheFirst() { return false; }
  // Whether the user pressed a key or a button in the source since the capture began (with the
  // source's window focused, or where the desktop cannot tell): from then on a copy in the source
  // may be the user's own.
  virtual bool userActedInSource() = 0;
  // Whether the user typed a copy key (Ctrl+C, Ctrl+Insert) into the source since the capture began:
  // the source's copy from then on carries the user's own copy.
  virtual bool userCopiedInSource() { return false; }
  // Whether the user pressed a key or a button in a window of `process`, another application than
  // the source, since the capture began: its clipboard writes are the user's copies there.
  virtual bool pressedIn(std::int32_t /*process*/) { return false; }
  // The held-input test on the desktop the access works on.
  virtual bool inputHeld() = 0;
  virtual Task<SelectionTextKind> prepareTarget() = 0;
  virtual void postCopyCommand(bool useSessionTap) = 0;
  virtual Task<bool> requestMenuCopy(std::function<bool()> whilePending) = 0;
  virtual Task<void> prepareFocusedWindow() = 0;
  // No accessibility work is awaited past this moment (the step fails with `unavailable`).
  virtual void setDeadline(MonotonicTime deadline) = 0;
  // Nor once `stop` is cancelled (the capture was cancelled, as at quit).
  virtual void setCancellation(CancellationToken /*stop*/) {}
  // What the source shows of its selection, known once the target was prepared: what kind of program
  // it is (a terminal, one where Ctrl+C is no copy or is known to copy, one whose offered selection
  // may carry a protected field's text), and the selection the accessible tree shows. The offered
  // selection and what the light saw are the capture's to add.
  virtual SelectionSourceFacts sourceFacts() = 0;
  // The issue to report for `issue`, an issue of this capture: when accessibility itself failed for
  // a moment since it began (it was starting again, or did not answer), neither the source nor the
  // desktop's switch is at fault and trying again helps, which the issue then says.
  virtual SelectionIssue explained(SelectionIssue issue) { return issue; }
};

class SystemCopySourceAccess final : public CopySourceAccess {
 public:
  SystemCopySourceAccess(bool requiresFrontmost, AccessibilitySelectionReader& accessibility,
                         Platform platform);
  ~SystemCopySourceAccess() override;

  void begin(SelectionTarget target) override;
  void validate() override;
  void finish() override;
  bool sourceNeedsActivation() override;
  // The user acting in the source is what interrupts a capture.
  bool wasInterrupted() override { return actedInSource_; }
  std::optional<std::int32_t> sourceProcessIdentifier() override;
  bool sourceIsStopped() override;
  bool keystrokeMayBePending() override;
  bool sourceEnded() override;
  bool keystrokeUnanswered() override;
  bool sessionKeystrokeRepeatsTheFirst() override;
  bool userActedInSource() override { return actedInSource_; }
  bool userCopiedInSource() override { return copiedInSource_; }
  bool pressedIn(std::int32_t process) override { return pressedIn_.contains(process); }
  bool inputHeld() override { return isInputHeld(platform_.input); }
  Task<SelectionTextKind> prepareTarget() override;
  void postCopyCommand(bool useSessionTap) override;
  Task<bool> requestMenuCopy(std::function<bool()> whilePending) override;
  Task<void> prepareFocusedWindow() override;
  void setDeadline(MonotonicTime deadline) override { deadline_ = deadline; }
  void setCancellation(CancellationToken stop) override { stop_ = std::move(stop); }
  SelectionSourceFacts sourceFacts() override { return facts_; }
  SelectionIssue explained(SelectionIssue issue) override;

 private:
  Task<SelectionTextKind> prepareActiveTarget(SelectionTarget target);
  Task<bool> activateVerifiedProcess(SourceApplicationID source);
  void postCommandC(std::int32_t processIdentifier, bool useSessionTap);
  bool matches(const RunningApplicationRef& application, const SourceApplicationID& source) const;
  // The source, or the process given, runs a terminal emulator.
  bool isTerminalProcess(std::int32_t processIdentifier);

  const bool requiresFrontmost_;
  AccessibilitySelectionReader& accessibility_;
  Platform platform_;
  std::optional<SourceApplicationID> source_;
  std::optional<SelectionTarget> target_;
  std::chrono::steady_clock::time_point began_;
  bool actedInSource_ = false;
  bool copiedInSource_ = false;
  // The other applications' processes the user pressed in.
  std::set<std::int32_t> pressedIn_;
  // The question asked of the source after the last keystroke; or that none could be asked.
  std::optional<std::uint64_t> keystrokeQuestion_;
  bool keystrokeUnasked_ = false;
  // The first keystroke went to the source while it was in front.
  bool firstKeystrokeInFront_ = false;
  SelectionSourceFacts facts_;
  MonotonicTime deadline_ = AccessibilitySelectionReader::noDeadline;
  CancellationToken stop_;
  std::optional<PlatformRegistration> globalMonitor_;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
