#pragma once

// A simulated desktop on virtual time: applications with element trees, a clipboard, the user's
// input and keystrokes, screens and menus. Tests and headless end-to-end runs drive it; the rest of
// the application sees only the platform interfaces it implements.
//
// Time is the given executor's monotonic clock (a ManualExecutor's virtual clock in tests): delayed
// reactions (a copy after N ms, a slow activation) are timers on that executor, and workspace and
// input callbacks are posted to it, as a real desktop delivers them on the main thread.
// Accessibility observer callbacks are posted to the executor each observer was scheduled on.
//
// Thread-safe: one lock guards the whole desktop, never held while a callback runs. Scripting
// methods may be called from any thread; the public fields of SimElement and SimApplication are
// meant to be set up before the objects are in use (or under desktop.lock()).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace glossweave {

class SimDesktop;

// One element of an application's tree.
class SimElement final : public AXElementHandle {
 public:
  std::int32_t pid = 0;
  std::string role;
  std::optional<std::string> subrole;
  std::optional<std::string> value;
  std::optional<std::string> selectedText;
  std::vector<AXRange> selectedRanges;
  // The element answers only the single-range attribute.
  bool pluralRangesUnsupported = false;
  std::set<AXAttribute> settable;
  // Other attribute values (a menu item's command character, modifiers, enabled flag...).
  std::map<AXAttribute, AXValue> attributes;
  // Injected errors: every read of, or settable question about, the attribute fails.
  std::map<AXAttribute, AXError> errors;
  std::optional<AXError> processIdentifierError;
  // Answers another process identifier than its own (a remote view).
  std::optional<std::int32_t> reportedProcessIdentifier;
  std::optional<AXError> actionError;
  std::map<std::string, AXError> notificationErrors;  // registering this notification fails
  std::weak_ptr<SimElement> window;
  std::vector<std::shared_ptr<SimElement>> children;
  bool destroyed = false;
  // Set for application elements.
  std::weak_ptr<class SimApplication> application;
  // Run (without the lock) when the element is pressed.
  std::function<void()> onPress;
  // The last messaging time-out set on it, in seconds.
  std::optional<float> messagingTimeout;
};
using SimElementRef = std::shared_ptr<SimElement>;

// How an application answers a copy keystroke.
enum class SimCopyReaction {
  atOnce,         // copies as soon as the keystroke arrives
  afterDelay,     // copies `copyDelay` after it
  never,          // ignores keystrokes and the Copy menu item
  twice,          // copies at once and again `secondCopyDelay` later
  menuOnly,       // ignores keystrokes; its Copy menu item copies
  frontmostOnly,  // copies at once, but only while it is frontmost
};

class SimApplication final : public RunningApplication {
 public:
  std::int32_t processIdentifier() const override;
  std::optional<WallTime> launchDate() const override;
  bool isTerminated() const override;
  bool isStopped() const override;
  bool isTerminalEmulator() const override;
  std::string programName() const override;
  bool loadsLibrary(std::string_view prefix) const override;

  std::int32_t pid = 0;
  // The program it runs.
  std::string program;
  // The shared libraries it loaded, by file name ("libQt6Gui.so.6").
  std::vector<std::string> libraries;
  std::optional<WallTime> launch;
  bool terminated = false;
  // Stopped by a job-control signal: keystrokes posted to it are not acted on.
  bool stopped = false;
  // A terminal emulator: a copy keystroke interrupts its running job (counted as copyKeystrokes).
  bool terminalEmulator = false;
  SimElementRef element;  // the application element
  // Known to the accessibility service (false: a toolkit without accessibility).
  bool registered = true;
  SimElementRef focused;
  SimElementRef focusedWindow;
  SimElementRef mainWindow;
  SimElementRef menuBar;
  // The focused element can only be read once manual accessibility is switched on.
  bool focusNeedsManualAccessibility = false;
  bool manualAccessibility = false;
  SimCopyReaction copyReaction = SimCopyReaction::atOnce;
  // With afterDelay the application is busy that long: it answers a question asked after a
  // keystroke (EventPosting::askForAnswerAfterInput) only once it copied, and never while stopped.
  Duration copyDelay{};
  // Whether its windows can be asked at all.
  bool answersQuestions = true;
  // Its windows answer at once, before the keystroke queued ahead of the question is handled (a
  // toolkit whose main loop answers pings on its own, or a browser whose other process does).
  bool answersEarly = false;
  Duration secondCopyDelay = std::chrono::milliseconds(30);
  // What a copy writes; by default the focused element's selected text as plain text.
  std::optional<std::vector<PasteboardItem>> copyItems;
  // Whether activation requests bring it to the front, and how long that takes.
  bool activatable = true;
  Duration activationDelay{};
  std::optional<AXError> observerError;
  // Counters for tests.
  int copyKeystrokes = 0;
  int menuCopies = 0;
  int copies = 0;
  int activationRequests = 0;  // through the workspace
  int frontmostRequests = 0;   // through accessibility

 private:
  friend class SimDesktop;
  SimDesktop* desktop_ = nullptr;
};
using SimApplicationRef = std::shared_ptr<SimApplication>;

class SimDesktop final : public Accessibility,
                         public EventPosting,
                         public InputState,
                         public Pasteboard,
                         public Workspace,
                         public Screens {
 public:
  // `main` is the main executor: its clock is the desktop's, and it receives workspace, input and
  // menu callbacks and delayed reactions.
  static constexpr std::int32_t defaultOwnProcessIdentifier = 4242;
  explicit SimDesktop(Executor& main, std::int32_t ownProcessIdentifier = defaultOwnProcessIdentifier);
  ~SimDesktop() override;

  Platform platform() { return Platform{*this, *this, *this, *this, *this, *this}; }
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

  // --- Scripting: applications and elements -------------------------------------------------
  // Starts an application (a process identifier may be reused by a later launch). This
  // application itself is running from the start, with ownProcessIdentifier().
  SimApplicationRef launch(std::int32_t pid, std::optional<WallTime> launchDate);
  SimApplicationRef ownApplication() const { return own_; }
  void terminate(const SimApplicationRef& application);
  // Makes the application frontmost and posts the activation to observers.
  void bringToFront(const SimApplicationRef& application);
  // Posts an activation notification naming `application` (or none) without changing anything.
  void sendActivation(const SimApplicationRef& application);
  // A window and a text element in it; the element becomes the application's focus when asked.
  SimElementRef addWindow(const SimApplicationRef& application);
  SimElementRef addElement(const SimApplicationRef& application, const SimElementRef& window,
                           std::string role);
  // A menu bar with an Edit menu holding Copy (Command-C, enabled); returns the Copy item.
  SimElementRef addCopyMenu(const SimApplicationRef& application);
  // Focuses an element (or nothing) and sends the focus notification.
  void focus(const SimApplicationRef& application, const SimElementRef& element);
  // Selects text in an element and sends the selection notification.
  void select(const SimElementRef& element, std::string text, std::vector<AXRange> ranges);
  // Destroys an element and sends the destruction notification.
  void destroy(const SimElementRef& element);
  // Sends any notification name, known or not.
  void sendNotification(const SimElementRef& element, const std::string& notification);
  void setTrusted(bool trusted);
  // Why accessibility is off other than the switch (a localisation key), as offReason() answers.
  void setOffReason(std::optional<std::string> reason);
  void setPostEventAccess(bool allowed);
  void setSecureEventInput(bool on);
  void setKeyboardEventsCreatable(bool creatable);
  // The number of live observers (created and not yet destroyed) and of their registrations.
  std::size_t observerCount() const;
  // How often an attribute was read (successfully or not).
  int attributeReads(AXAttribute attribute) const;
  std::size_t registrationCount() const;

  // --- Scripting: clipboard ---------------------------------------------------------------
  void writePasteboard(std::vector<PasteboardItem> items, std::optional<std::int32_t> owner);
  void schedulePasteboardWrite(Duration delay, std::vector<PasteboardItem> items,
                               std::optional<std::int32_t> owner);
  std::vector<PasteboardItem> pasteboardItems() const;
  // Each read (the list of types, each data) takes this long on the desktop's clock (see clock()).
  void setPasteboardReadDelay(Duration delay);
  void setPasteboardGivesNoItemList(bool none);
  // A refused write leaves the clipboard as it was.
  void setPasteboardRefusesWrites(bool refuse);
  // Whether the clipboard empties when the application that wrote it terminates (X11 without a
  // clipboard manager: the content lives in its owner). Off by default.
  void setPasteboardLostWithOwner(bool lost);
  // Called (without the lock) after each data read, e.g. to change the clipboard underneath.
  void setPasteboardReadHook(std::function<void()> hook);
  int pasteboardRestores() const;
  // The selection offered without a keystroke (X11's PRIMARY): its text and owner, taken now (on the
  // clock of input events: `inputTime()`). Observers of its owner are told at once.
  void setOfferedSelection(std::optional<std::string> text, std::optional<std::int32_t> owner);
  // Now on the clock of input events' time stamps (InputEvent::timestamp): seconds of now().
  double inputTime() const;
  // Its text alone, its owner keeping it without telling anyone (as Tk does when its selection is
  // cleared or made anew while it owns PRIMARY).
  void setOfferedText(std::optional<std::string> text);
  // The types the offered selection lists (a file manager's offers a list of files).
  void setOfferedTypes(std::vector<std::string> types);
  // Runs `action` while the offered selection is read, before the reply (the user acting meanwhile).
  void setWhileOfferedIsRead(std::function<void()> action);
  // How many offered-selection owners' observers are registered.
  std::size_t offeredSelectionObserverCount() const;
  // How many bytes of the offered selection's text were handed over so far, by every read of it.
  std::size_t offeredBytesHandedOver() const;
  // The main executor's monotonic clock plus the time slow clipboard reads have taken.
  MonotonicTime now() const;

  // --- Scripting: input --------------------------------------------------------------------
  void setModifierFlags(std::uint64_t flags);
  void setPressedMouseButtons(std::uint32_t buttons);
  void setMouseLocation(Point location);
  // Changes the held modifiers after a delay on the main executor.
  void scheduleModifierFlags(Duration delay, std::uint64_t flags);
  // The user presses a key or a button: in another application (`external`) or in this one.
  void userInput(InputEvent event, bool external);
  void setMonitorsInstallable(bool installable);
  std::size_t monitorCount() const;

  // --- Scripting: posted events --------------------------------------------------------------
  struct PostedEvent {
    std::optional<std::int32_t> processIdentifier;  // none: posted at the session level
    std::int32_t recipient = 0;                     // who received it (0: nobody)
    KeyboardEvent event;
  };
  std::vector<PostedEvent> postedEvents() const;
  // Keys pressed by posted key-downs and not yet released by a posted key-up.
  std::set<std::uint16_t> heldPostedKeys() const;
  // Called (without the lock) after each posted event.
  void setKeyEventHook(std::function<void(const PostedEvent&)> hook);
  // As on X11, where a keystroke cannot be addressed to a process: an event posted to a process
  // that is not frontmost at that moment is dropped (recorded with recipient 0, delivered to
  // nobody). Keystrokes posted as one pair are checked once, before their key-down. Posts to a
  // process then go to the focus, as posts at the session level do.
  void setProcessPostsNeedFrontmost(bool needed);

  // --- Scripting: screens and menus --------------------------------------------------------
  void setScreens(std::vector<Screen> screens, double statusBarThickness);
  void beginMenuTracking();
  void endMenuTracking();
  int accessibilitySettingsOpened() const;

  // --- Accessibility --------------------------------------------------------------------
  bool isProcessTrusted() override;
  std::optional<std::string> offReason() override;
  AXElement applicationElement(std::int32_t processIdentifier) override;
  AXError setMessagingTimeout(const AXElement& element, float seconds) override;
  std::optional<bool> isRegistered(std::int32_t processIdentifier) override;
  AXResult<AXValue> copyAttribute(const AXElement& element, AXAttribute attribute) override;
  AXResult<bool> isAttributeSettable(const AXElement& element, AXAttribute attribute) override;
  AXError setAttribute(const AXElement& element, AXAttribute attribute, const AXValue& value) override;
  AXError performAction(const AXElement& element, AXAction action) override;
  AXResult<std::int32_t> processIdentifier(const AXElement& element) override;
  bool sameElement(const AXElement& a, const AXElement& b) override;
  AXResult<AXObserver> createObserver(std::int32_t processIdentifier, AXObserverCallback callback) override;
  AXError addNotification(const AXObserver& observer, const AXElement& element,
                          std::string_view notification) override;
  AXError removeNotification(const AXObserver& observer, const AXElement& element,
                             std::string_view notification) override;
  void schedule(const AXObserver& observer, ExecutorRef executor) override;
  void unschedule(const AXObserver& observer) override;

  // --- EventPosting --------------------------------------------------------------------------
  bool preflightPostEventAccess() override;
  bool isSecureEventInputEnabled() override;
  bool canCreateKeyboardEvents() override;
  bool processPostsGoToTheFocus() override;
  void postToProcess(std::int32_t processIdentifier, const KeyboardEvent& event) override;
  void postToSession(const KeyboardEvent& event) override;
  void postKeystrokeToProcess(std::int32_t processIdentifier, const KeyboardEvent& down,
                              const KeyboardEvent& up) override;
  void postKeystrokeToSession(const KeyboardEvent& down, const KeyboardEvent& up) override;
  std::optional<std::uint64_t> askForAnswerAfterInput(std::int32_t processIdentifier) override;
  bool wasAnswered(std::uint64_t question) override;

  // --- InputState --------------------------------------------------------------------------
  std::uint32_t pressedMouseButtons() override;
  std::uint64_t modifierFlags() override;
  Point mouseLocation() override;
  std::optional<PlatformRegistration> addGlobalMonitor(std::uint64_t mask,
                                                       InputEventHandler handler) override;
  std::optional<PlatformRegistration> addLocalMonitor(std::uint64_t mask, InputEventHandler handler) override;

  // --- Pasteboard ----------------------------------------------------------------------------
  std::int64_t changeCount() override;
  std::optional<std::vector<std::vector<std::string>>> itemTypes() override;
  std::optional<std::string> data(std::size_t item, std::string_view type) override;
  std::optional<std::int32_t> ownerProcessIdentifier() override;
  std::int64_t prepareForNewContents(bool currentHostOnly) override;
  bool ownerVanishedAfter(std::int64_t generation) override;
  std::optional<PasteboardWrite> writeOf(std::int64_t generation) override;
  bool writeItems(const std::vector<PasteboardItem>& items) override;
  std::optional<std::int32_t> selectionOwnerProcessIdentifier() override;
  std::optional<std::int32_t> clipboardManagerProcessIdentifier() override;
  // The process that declares itself the clipboard manager; none by default.
  void setClipboardManager(std::optional<std::int32_t> process);
  std::optional<PlatformRegistration> observeSelectionOwner(
      std::function<void(const SelectionTake&)> changed) override;
  std::optional<double> selectionTakenAt() override;
  std::optional<std::string> selectionText() override;
  // Cut after `enough` bytes, as an owner serving a large text piece by piece is left after its first.
  std::optional<std::string> selectionTextPrefix(std::size_t enough) override;
  OfferedSelection offeredSelectionBefore(std::size_t enough,
                                          std::chrono::steady_clock::time_point deadline) override;

  // --- Workspace -----------------------------------------------------------------------------
  std::int32_t ownProcessIdentifier() override { return ownPid_; }
  RunningApplicationRef frontmostApplication() override;
  RunningApplicationRef runningApplication(std::int32_t processIdentifier) override;
  bool isOwnApplicationActive() override;
  void yieldActivation(const RunningApplicationRef& application) override;
  bool activate(const RunningApplicationRef& application) override;
  PlatformRegistration observeActivations(std::function<void(RunningApplicationRef)> handler) override;
  PlatformRegistration observeTermination(const RunningApplicationRef& application,
                                          std::function<void()> handler) override;
  void openAccessibilitySettings(std::function<void()> done) override;

  // --- Screens -------------------------------------------------------------------------------
  std::vector<Screen> screens() override;
  double statusBarThickness() override;
  PlatformRegistration observeMenuTracking(std::function<void(bool)> handler) override;

 private:
  struct Observer;
  struct Monitor {
    std::uint64_t id;
    bool global;
    std::uint64_t mask;
    std::shared_ptr<InputEventHandler> handler;
  };
  struct TerminationWatch {
    std::uint64_t id;
    std::weak_ptr<const RunningApplication> application;
    std::shared_ptr<std::function<void()>> handler;
  };

  SimElementRef element(const AXElement& handle) const;
  std::shared_ptr<Observer> observer(const AXObserver& handle) const;
  SimApplicationRef applicationOf(const SimElement& element) const;
  void notifyLocked(const SimElementRef& element, const std::string& notification);
  void deliverKeystroke(std::int32_t recipient, const KeyboardEvent& event);
  void deliverTo(std::int32_t recipient, const KeyboardEvent& event);
  // The recipient of an event posted to a process now: 0 when it is not running, or when posts
  // need the front and it is not frontmost.
  std::int32_t processRecipientLocked(std::int32_t processIdentifier) const;
  void copyNow(std::weak_ptr<SimApplication> application);
  void postMain(Work work);
  void postMainAfter(Duration delay, Work work);
  void makeFrontmostLocked(const SimApplicationRef& application);
  void requestActivationLocked(const SimApplicationRef& application);
  void postInputLocked(const InputEvent& event, bool external);

  Executor& main_;
  const std::int32_t ownPid_;
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  std::map<std::int32_t, SimApplicationRef> running_;
  std::vector<std::weak_ptr<SimApplication>> launched_;
  SimApplicationRef own_;
  SimApplicationRef frontmost_;
  bool trusted_ = true;
  std::optional<std::string> offReason_;
  bool postAccess_ = true;
  bool secureInput_ = false;
  bool eventsCreatable_ = true;
  std::vector<std::weak_ptr<Observer>> observers_;
  std::map<AXAttribute, int> reads_;

  std::vector<PasteboardItem> items_;
  std::int64_t changeCount_ = 1;
  std::optional<std::int32_t> owner_;
  Duration readDelay_{};
  Duration clockOffset_{};
  bool noItemList_ = false;
  bool refuseWrites_ = false;
  bool pasteboardLostWithOwner_ = false;
  std::optional<std::int64_t> vanishedAfter_;
  std::map<std::int64_t, PasteboardWrite> writes_;
  void noteWrite(std::optional<std::int32_t> process, bool own, bool emptied = false);
  std::function<void()> readHook_;
  int restores_ = 0;
  std::optional<std::string> offeredSelection_;
  std::optional<std::int32_t> offeredSelectionOwner_;
  double offeredTakenAt_ = 0;
  std::vector<std::string> offeredTypes_;
  std::function<void()> whileOfferedIsRead_;
  std::size_t offeredBytesHandedOver_ = 0;
  std::optional<std::int32_t> clipboardManager_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(const SelectionTake&)>>>
      offeredSelectionObservers_;
  std::uint64_t nextOfferedSelectionObserver_ = 1;

  std::uint32_t buttons_ = 0;
  std::uint64_t modifiers_ = 0;
  Point mouse_;
  bool monitorsInstallable_ = true;
  std::vector<Monitor> monitors_;
  std::uint64_t nextId_ = 1;

  std::vector<PostedEvent> posted_;
  struct Question {
    std::weak_ptr<SimApplication> application;
    MonotonicTime answerableAt;
  };
  std::vector<Question> questions_;
  std::set<std::uint16_t> heldKeys_;
  std::function<void(const PostedEvent&)> keyHook_;
  bool processPostsNeedFrontmost_ = false;

  std::map<std::uint64_t, std::shared_ptr<std::function<void(RunningApplicationRef)>>> activationObservers_;
  std::vector<TerminationWatch> terminationWatches_;

  std::vector<Screen> screens_{Screen{Rect{0, 0, 1920, 1080}, Rect{0, 24, 1920, 1056}}};
  double thickness_ = 24;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(bool)>>> menuObservers_;
  int settingsOpened_ = 0;
};

// A plain-text clipboard item.
PasteboardItem simTextItem(std::string text);

}  // namespace glossweave
