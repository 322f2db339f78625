#pragma once

// The X11 side of the Linux desktop: keystrokes (XTest), the user's input (pointer query, XInput2
// raw events), the CLIPBOARD selection, applications (EWMH properties, /proc, pidfds) and screens
// (XRandR, _NET_WORKAREA).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/event_posting.h"
#include "platform/input_state.h"
#include "platform/pasteboard.h"
#include "platform/screens.h"
#include "platform/workspace.h"

namespace glossweave::linux_desktop {

class X11Desktop final : public EventPosting,
                         public InputState,
                         public Pasteboard,
                         public Workspace,
                         public Screens {
 public:
  // What the desktop listens to. `none` serves calls only (the active window, activating one): no
  // input, clipboard or window changes are selected, so other applications' input never wakes it,
  // and input monitors, application switches and the clipboard's change count stay silent.
  enum class Listening { everything, none };
  // Connects to the display (DISPLAY when `displayName` is empty). Handlers of monitors and
  // observers run on `main`, which must outlive the desktop.
  static std::expected<std::unique_ptr<X11Desktop>, std::string> open(
      Executor& main, const std::string& displayName = {}, Listening listening = Listening::everything);
  ~X11Desktop() override;

  // EventPosting. X11 has no secure keyboard entry; another client's active keyboard grab (a
  // password prompt, a screen locker) stands for it. Password fields are refused by role.
  bool preflightPostEventAccess() override;
  bool isSecureEventInputEnabled() override;
  bool canCreateKeyboardEvents() override;
  bool processPostsGoToTheFocus() override { return true; }
  // X11 cannot address a keystroke to one process: it is posted only while that process owns the
  // active window, and dropped otherwise (never typed into another application).
  void postToProcess(std::int32_t processIdentifier, const KeyboardEvent& event) override;
  void postToSession(const KeyboardEvent& event) override;
  void postKeystrokeToProcess(std::int32_t processIdentifier, const KeyboardEvent& down,
                              const KeyboardEvent& up) override;
  void postKeystrokeToSession(const KeyboardEvent& down, const KeyboardEvent& up) override;
  std::optional<std::uint64_t> askForAnswerAfterInput(std::int32_t processIdentifier) override;
  bool wasAnswered(std::uint64_t question) override;

  // InputState.
  std::uint32_t pressedMouseButtons() override;
  std::uint64_t modifierFlags() override;
  Point mouseLocation() override;
  std::optional<PlatformRegistration> addGlobalMonitor(std::uint64_t mask,
                                                       InputEventHandler handler) override;
  std::optional<PlatformRegistration> addLocalMonitor(std::uint64_t mask, InputEventHandler handler) override;

  // Pasteboard: the CLIPBOARD selection as one item whose types are the owner's targets.
  std::int64_t changeCount() override;
  std::optional<std::vector<std::vector<std::string>>> itemTypes() override;
  std::optional<std::string> data(std::size_t item, std::string_view type) override;
  // Reads run on a connection of their own, never holding up the other calls.
  std::optional<std::vector<std::vector<std::string>>> itemTypesBefore(
      std::chrono::steady_clock::time_point deadline) override;
  std::optional<std::string> dataBefore(std::size_t item, std::string_view type,
                                        std::chrono::steady_clock::time_point deadline) override;
  std::optional<std::string> dataPrefixBefore(std::size_t item, std::string_view type, std::size_t enough,
                                              std::chrono::steady_clock::time_point deadline) override;
  // Each listed target as its owner serves it, with the property type it came in; plainTextType as
  // the owner's MIME target, or UTF8_STRING, or converted from older names when it has neither.
  RepresentationRead representationBefore(std::size_t item, std::string_view type,
                                          std::chrono::steady_clock::time_point deadline) override;
  bool isTextName(std::string_view type) const override;
  std::optional<std::int32_t> ownerProcessIdentifier() override;
  std::optional<std::int32_t> clipboardManagerProcessIdentifier() override;
  // True after the owner's process ended or its window went away (no clipboard manager kept it).
  bool ownerVanishedAfter(std::int64_t generation) override;
  std::optional<PasteboardWrite> writeOf(std::int64_t generation) override;
  std::optional<PlatformRegistration> observeSelectionOwner(
      std::function<void(const SelectionTake&)> changed) override;
  std::optional<double> selectionTakenAt() override;
  // No clearing: the next write replaces the owner in one step. No items: the clipboard is cleared.
  std::int64_t prepareForNewContents(bool currentHostOnly) override;
  bool writeItems(const std::vector<PasteboardItem>& items) override;
  // The PRIMARY selection (what is selected now, offered without a keystroke).
  std::optional<std::int32_t> selectionOwnerProcessIdentifier() override;
  std::optional<std::string> selectionText() override;
  std::optional<std::string> selectionTextPrefix(std::size_t enough) override;
  OfferedSelection offeredSelectionBefore(std::size_t enough,
                                          std::chrono::steady_clock::time_point deadline) override;

  // Workspace.
  std::int32_t ownProcessIdentifier() override;
  RunningApplicationRef frontmostApplication() override;
  RunningApplicationRef runningApplication(std::int32_t processIdentifier) override;
  bool isOwnApplicationActive() override;
  void yieldActivation(const RunningApplicationRef& application) override;
  bool activate(const RunningApplicationRef& application) override;
  PlatformRegistration observeActivations(std::function<void(RunningApplicationRef)> handler) override;
  PlatformRegistration observeTermination(const RunningApplicationRef& application,
                                          std::function<void()> handler) override;
  // On X11 the accessibility switch is AT-SPI's IsEnabled; the accessibility backend sets it, on a
  // worker thread (a session bus call, bounded by its time-out).
  void openAccessibilitySettings(std::function<void()> done) override;

  // Screens.
  std::vector<Screen> screens() override;
  double statusBarThickness() override { return 0; }
  PlatformRegistration observeMenuTracking(std::function<void(bool began)> handler) override;

  // Reports that one of this application's own menus began or ended tracking (the interface
  // toolkit knows its menus; X11 does not).
  void notifyMenuTracking(bool began);
  // Called by openAccessibilitySettings(), on a worker thread; it may block.
  void setAccessibilitySettingsHandler(std::function<void()> handler);

  // The process owning the active window, when there is one.
  std::optional<std::int32_t> activeProcessIdentifier();
  // Asks the window manager to activate a window of the process, preferring one titled `title`.
  bool activateProcess(std::int32_t processIdentifier, const std::string& title = {});

  struct State;

 private:
  explicit X11Desktop(std::shared_ptr<State> state);
  void postKeystrokeToProcessImpl(std::int32_t processIdentifier, const std::vector<KeyboardEvent>& keys);
  std::shared_ptr<State> state_;
};

}  // namespace glossweave::linux_desktop
