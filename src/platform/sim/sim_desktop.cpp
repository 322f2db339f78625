/*
 * Simulates a desktop in memory: applications with their accessibility elements, a clipboard,
 * keyboard input, activation and screens. Scripting calls change the state, and the platform
 * interface calls read it or act on it. A posted Command-C travels from the posting methods
 * through deliverKeystroke() and deliverTo() to copyNow(), which writes the clipboard as the
 * receiving application would. One mutex guards the shared state; methods call one another while
 * holding it, so it has to be recursive. Most callbacks are posted to an executor, and the ones
 * called directly run after the block that takes the lock has ended.
 */
#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <utility>

namespace glossweave {

namespace {

// Registrations are matched by comparing these strings exactly, so a client has to pass the same
// spelling to addNotification() to hear of focus(), select() and destroy().
constexpr std::string_view kFocusChanged = "AXFocusedUIElementChanged";
constexpr std::string_view kSelectionChanged = "AXSelectedTextChanged";
constexpr std::string_view kDestroyed = "AXUIElementDestroyed";

}  // namespace

// Gives the shape copyNow() uses for selected text: one item with a single representation, of the
// plain text type and with no encoding set.
PasteboardItem simTextItem(std::string text) {
  return PasteboardItem{PasteboardRepresentation{std::string(Pasteboard::plainTextType), std::move(text)}};
}

// The desktop lists observers by weak pointer, so the handle given out by createObserver() is what
// keeps one alive; dropping it ends its notifications, including those already posted.
struct SimDesktop::Observer final : AXObserverHandle {
  std::int32_t pid = 0;
  AXObserverCallback callback;
  // Elements are held weakly, so a registration does not keep its element alive. An entry whose
  // element is gone matches nothing, but registrationCount() still counts it.
  std::vector<std::pair<std::weak_ptr<SimElement>, std::string>> registrations;
  ExecutorRef target;
  // False until schedule() supplies an executor. Notifications sent before that are dropped, not
  // queued.
  bool scheduled = false;
};

// Takes no lock, unlike the getters below; launch() stores the pid before it hands the application
// out.
std::int32_t SimApplication::processIdentifier() const {
  return pid;
}
std::optional<WallTime> SimApplication::launchDate() const {
  // The guard holds the desktop's lock until the return value has been made, so a script changing
  // the application under that lock cannot interfere. The desktop's destructor clears desktop_,
  // and an application that outlives it is then read without a lock. The getters below follow the
  // same pattern.
  auto guard = desktop_ ? std::optional(desktop_->lock()) : std::nullopt;
  return launch;
}
bool SimApplication::isTerminated() const {
  auto guard = desktop_ ? std::optional(desktop_->lock()) : std::nullopt;
  return terminated;
}
bool SimApplication::isStopped() const {
  auto guard = desktop_ ? std::optional(desktop_->lock()) : std::nullopt;
  return stopped;
}
bool SimApplication::isTerminalEmulator() const {
  auto guard = desktop_ ? std::optional(desktop_->lock()) : std::nullopt;
  return terminalEmulator;
}

std::string SimApplication::programName() const {
  auto guard = desktop_ ? std::optional(desktop_->lock()) : std::nullopt;
  return program;
}

bool SimApplication::loadsLibrary(std::string_view prefix) const {
  auto guard = desktop_ ? std::optional(desktop_->lock()) : std::nullopt;
  // Matches by the start of the name, so a prefix such as "libfoo" finds "libfoo.so.3". An empty
  // prefix matches as soon as one library is listed.
  return std::ranges::any_of(libraries,
                             [prefix](const std::string& name) { return name.starts_with(prefix); });
}

SimDesktop::SimDesktop(Executor& main, std::int32_t ownProcessIdentifier)
    : main_(main), ownPid_(ownProcessIdentifier) {
  // This process is launched like the simulated applications, so lookups by its pid succeed and it
  // can become frontmost or receive keystrokes. own_ is kept for the comparison in
  // isOwnApplicationActive().
  own_ = launch(ownPid_, main.wallNow());
}

SimDesktop::~SimDesktop() {
  std::lock_guard guard(mutex_);
  // Applications are shared and may outlive the desktop, so the back pointer is cleared in those
  // still alive; their getters would otherwise lock a destroyed object.
  for (auto& weak : launched_)
    if (auto app = weak.lock()) app->desktop_ = nullptr;
}

// Work posted here usually captures the desktop by plain pointer. The weak reference to alive_ is
// tested when the work comes up, so work still queued when the desktop goes away is discarded
// instead of run.
void SimDesktop::postMain(Work work) {
  main_.post([alive = std::weak_ptr(alive_), work = std::move(work)]() mutable {
    if (alive.lock()) work();
  });
}

// Has the same lifetime check as postMain(). The delay runs on the executor's own clock, so time
// added to clockOffset_ by clipboard reads does not make the work come sooner.
void SimDesktop::postMainAfter(Duration delay, Work work) {
  (void)main_.postAfter(delay, [alive = std::weak_ptr(alive_), work = std::move(work)]() mutable {
    if (alive.lock()) work();
  });
}

// --- Scripting -------------------------------------------------------------------------------

SimApplicationRef SimDesktop::launch(std::int32_t pid, std::optional<WallTime> launchDate) {
  std::lock_guard guard(mutex_);
  auto app = std::make_shared<SimApplication>();
  app->pid = pid;
  app->launch = launchDate;
  // Lets the getters lock this desktop. The destructor resets it through launched_, which
  // therefore has to list the application too.
  app->desktop_ = this;
  app->element = std::make_shared<SimElement>();
  app->element->pid = pid;
  app->element->role = "AXApplication";
  // The element refers back weakly (applicationOf() has to lock it), so application and element do
  // not keep each other alive.
  app->element->application = app;
  // Launching a pid that is already in use replaces the entry. The earlier application object
  // lives on with its holders, but lookups by pid no longer find it.
  running_[pid] = app;
  launched_.push_back(app);
  return app;
}

// Ends an application: its clipboard content may go with it, it leaves the running list, and its
// termination watches are called. The watches stay registered, so terminating the same application
// twice calls them twice.
void SimDesktop::terminate(const SimApplicationRef& application) {
  // The handlers are collected under the lock and called after it is released, on the caller's
  // thread. The shared pointers keep a handler alive even if its registration is cancelled by one
  // called before it.
  std::vector<std::shared_ptr<std::function<void()>>> handlers;
  {
    std::lock_guard guard(mutex_);
    application->terminated = true;
    // Content is lost only when the script asked for that and this application owns it. Otherwise
    // the items stay, still with the dead process as owner.
    if (pasteboardLostWithOwner_ && owner_ == application->pid) {
      items_.clear();
      owner_.reset();
      // The post-increment stores the generation that was lost and moves on to the next. With a
      // count of 7, vanishedAfter_ becomes 7 and the count 8, so the emptying is recorded as write
      // 8 and ownerVanishedAfter(7) is true.
      vanishedAfter_ = changeCount_++;
      noteWrite(std::nullopt, false, true);
    }
    auto it = running_.find(application->pid);
    // The pid may have been launched again since. Comparing the objects keeps a late terminate()
    // of the old application from removing the new one.
    if (it != running_.end() && it->second == application) running_.erase(it);
    // No other application moves up and no activation is sent; nothing is frontmost until the
    // script or a request changes that.
    if (frontmost_ == application) frontmost_ = nullptr;
    for (auto& watch : terminationWatches_)
      if (watch.application.lock().get() == application.get()) handlers.push_back(watch.handler);
  }
  for (auto& handler : handlers) (*handler)();
}

// Does nothing when the application is already in front, so observers hear of changes only, not of
// repeated requests.
void SimDesktop::makeFrontmostLocked(const SimApplicationRef& application) {
  if (frontmost_ == application) return;
  frontmost_ = application;
  sendActivation(application);
}

void SimDesktop::sendActivation(const SimApplicationRef& application) {
  std::lock_guard guard(mutex_);
  for (auto& [id, handler] : activationObservers_) {
    // Handlers run later on the main executor. The weak pointer drops the call if the registration
    // is cancelled in between, while the application is held so that it can still be passed on.
    postMain([handler = std::weak_ptr(handler), application] {
      if (auto h = handler.lock()) (*h)(application);
    });
  }
}

void SimDesktop::bringToFront(const SimApplicationRef& application) {
  std::lock_guard guard(mutex_);
  makeFrontmostLocked(application);
}

SimElementRef SimDesktop::addWindow(const SimApplicationRef& application) {
  std::lock_guard guard(mutex_);
  auto window = std::make_shared<SimElement>();
  window->pid = application->pid;
  window->role = "AXWindow";
  // An element's window is a weak reference, so a window naming itself here does not keep itself
  // alive.
  window->window = window;
  // setAttribute() rejects attributes that are not in this set; with this entry a client can make
  // the window the main one.
  window->settable.insert(AXAttribute::main);
  // The first window added becomes both the focused and the main one. Later windows change neither
  // until focus(), a raise or a write of the main attribute does.
  if (!application->focusedWindow) application->focusedWindow = window;
  if (!application->mainWindow) application->mainWindow = window;
  return window;
}

// `window` may be null. The element is then in no child list and nothing here keeps it alive, so
// the caller has to hold it or focus it.
SimElementRef SimDesktop::addElement(const SimApplicationRef& application, const SimElementRef& window,
                                     std::string role) {
  std::lock_guard guard(mutex_);
  auto element = std::make_shared<SimElement>();
  element->pid = application->pid;
  element->role = std::move(role);
  element->window = window;
  if (window) window->children.push_back(element);
  return element;
}

// Builds a menu bar with an edit menu holding cut and copy, makes it the application's, and
// returns the copy item so that a script can alter it. A second call replaces the first bar.
SimElementRef SimDesktop::addCopyMenu(const SimApplicationRef& application) {
  std::lock_guard guard(mutex_);
  auto make = [&](std::string role) {
    auto e = std::make_shared<SimElement>();
    e->pid = application->pid;
    e->role = std::move(role);
    return e;
  };
  auto bar = make("AXMenuBar");
  auto editItem = make("AXMenuBarItem");
  auto menu = make("AXMenu");
  // Cut gets a shortcut but no press handler, so pressing it gives actionUnsupported. It comes
  // before copy, so a client searching the menu has to tell them apart by their shortcut
  // character.
  auto cut = make("AXMenuItem");
  cut->attributes[AXAttribute::menuItemCmdChar] = "x";
  cut->attributes[AXAttribute::menuItemCmdModifiers] = std::int64_t{0};
  cut->attributes[AXAttribute::enabled] = true;
  auto copy = make("AXMenuItem");
  copy->attributes[AXAttribute::menuItemCmdChar] = "c";
  copy->attributes[AXAttribute::menuItemCmdModifiers] = std::int64_t{0};
  copy->attributes[AXAttribute::enabled] = true;
  // A strong reference would form a cycle: the application holds the bar, the bar its items, and
  // the copy item this handler.
  std::weak_ptr<SimApplication> weakApp = application;
  // performAction() runs this without the lock, and the item may outlive the desktop, so alive_ is
  // tested before the handler touches a member.
  copy->onPress = [this, weakApp, alive = std::weak_ptr(alive_)] {
    if (!alive.lock()) return;
    auto app = weakApp.lock();
    if (!app) return;
    {
      std::lock_guard guard(mutex_);
      // Counts the press even when the application then ignores it.
      app->menuCopies++;
      // Of the copy reactions, only `never` stops a menu press. The others, menuOnly and
      // frontmostOnly included, lead to one copy as soon as the main executor runs it, whatever
      // copyDelay says.
      if (app->copyReaction == SimCopyReaction::never) return;
    }
    postMain([this, weakApp] { copyNow(weakApp); });
  };
  menu->children = {cut, copy};
  editItem->children = {menu};
  bar->children = {editItem};
  application->menuBar = bar;
  return copy;
}

// Moves the keyboard focus inside one application without bringing it to the front. A null element
// clears the focus, and the application keeps its focused window.
void SimDesktop::focus(const SimApplicationRef& application, const SimElementRef& element) {
  std::lock_guard guard(mutex_);
  application->focused = element;
  if (element) {
    if (auto window = element->window.lock()) application->focusedWindow = window;
  }
  // Focus changes are announced on the application's element, so an observer registered on the
  // focused element itself does not hear of them.
  notifyLocked(application->element, std::string(kFocusChanged));
}

// An empty text still counts as a selection: selectedText then holds an empty string, which reads
// as a value and which copyNow() puts on the clipboard. An element never selected in has none and
// gives noValue.
void SimDesktop::select(const SimElementRef& element, std::string text, std::vector<AXRange> ranges) {
  std::lock_guard guard(mutex_);
  element->selectedText = std::move(text);
  element->selectedRanges = std::move(ranges);
  notifyLocked(element, std::string(kSelectionChanged));
}

void SimDesktop::destroy(const SimElementRef& element) {
  std::lock_guard guard(mutex_);
  notifyLocked(element, std::string(kDestroyed));
  // Observers are called later, so by then the element is normally marked and reads on it fail
  // with invalidUIElement. It stays in its window's child list.
  element->destroyed = true;
  // Only the focus is cleared. A focused or main window that was destroyed stays stored, and
  // copyAttribute() reports it as noValue.
  for (auto& [pid, app] : running_)
    if (app->focused == element) app->focused = nullptr;
}

void SimDesktop::sendNotification(const SimElementRef& element, const std::string& notification) {
  std::lock_guard guard(mutex_);
  notifyLocked(element, notification);
}

// Posts a notification to the observers of the element's process that are scheduled and registered
// for this element and name. Registration is tested now and scheduling again at delivery: after
// unschedule() a queued notification is dropped, while one queued before removeNotification()
// still arrives.
void SimDesktop::notifyLocked(const SimElementRef& element, const std::string& notification) {
  for (auto& weak : observers_) {
    auto observer = weak.lock();
    if (!observer || !observer->scheduled || observer->pid != element->pid) continue;
    bool registered =
        std::any_of(observer->registrations.begin(), observer->registrations.end(),
                    [&](auto& r) { return r.first.lock() == element && r.second == notification; });
    if (!registered) continue;
    // The observer is held weakly, so a queued notification does not prolong its life. The element
    // is held strongly, so the callback gets a valid handle even if others have released it.
    observer->target.post(
        [weakObserver = std::weak_ptr(observer), element, notification, this, alive = std::weak_ptr(alive_)] {
          auto observer = weakObserver.lock();
          if (!observer || !alive.lock()) return;
          AXObserverCallback callback;
          {
            std::lock_guard guard(mutex_);
            if (!observer->scheduled) return;
            // Copied under the lock and called without it, so that a callback on the observer's
            // executor can call back into the desktop without keeping other threads waiting.
            callback = observer->callback;
          }
          callback(element, notification);
        });
  }
}

// Affects later calls only. Observers that exist already keep getting notifications, since
// notifyLocked() does not look at this flag.
void SimDesktop::setTrusted(bool trusted) {
  std::lock_guard guard(mutex_);
  trusted_ = trusted;
}
void SimDesktop::setOffReason(std::optional<std::string> reason) {
  std::lock_guard guard(mutex_);
  offReason_ = std::move(reason);
}
std::optional<std::string> SimDesktop::offReason() {
  std::lock_guard guard(mutex_);
  return offReason_;
}
// Changes the answer of preflightPostEventAccess() and nothing else: the posting methods deliver
// regardless, and it is up to the client to ask first. The same holds for the secure input and
// event creation settings below.
void SimDesktop::setPostEventAccess(bool allowed) {
  std::lock_guard guard(mutex_);
  postAccess_ = allowed;
}
void SimDesktop::setSecureEventInput(bool on) {
  std::lock_guard guard(mutex_);
  secureInput_ = on;
}
void SimDesktop::setKeyboardEventsCreatable(bool creatable) {
  std::lock_guard guard(mutex_);
  eventsCreatable_ = creatable;
}

// Counts observers whose handle is still held. Expired entries may remain in the list until the
// next createObserver() clears them out.
std::size_t SimDesktop::observerCount() const {
  std::lock_guard guard(mutex_);
  return std::count_if(observers_.begin(), observers_.end(), [](auto& w) { return !w.expired(); });
}

std::size_t SimDesktop::registrationCount() const {
  std::lock_guard guard(mutex_);
  std::size_t count = 0;
  for (auto& weak : observers_)
    if (auto o = weak.lock()) count += o->registrations.size();
  return count;
}

// --- Scripting: clipboard ----------------------------------------------------------------------

void SimDesktop::writePasteboard(std::vector<PasteboardItem> items, std::optional<std::int32_t> owner) {
  std::lock_guard guard(mutex_);
  items_ = std::move(items);
  owner_ = owner;
  vanishedAfter_.reset();
  changeCount_++;
  noteWrite(owner, false);
}

// Records who made the current generation, so changeCount_ has to be raised first. An unknown
// process is stored as 0. The map is ordered by generation and trimmed from the front: with 32
// remembered, write 33 drops write 1.
void SimDesktop::noteWrite(std::optional<std::int32_t> process, bool own, bool emptied) {
  writes_[changeCount_] = PasteboardWrite{process.value_or(0), own, emptied, now()};
  while (writes_.size() > writesRemembered) writes_.erase(writes_.begin());
}

std::optional<PasteboardWrite> SimDesktop::writeOf(std::int64_t generation) {
  std::lock_guard guard(mutex_);
  auto found = writes_.find(generation);
  if (found == writes_.end()) return std::nullopt;
  return found->second;
}

void SimDesktop::schedulePasteboardWrite(Duration delay, std::vector<PasteboardItem> items,
                                         std::optional<std::int32_t> owner) {
  // Owner and items are fixed when the write is scheduled; the generation and the time stamp are
  // those of the moment it runs.
  postMainAfter(
      delay, [this, items = std::move(items), owner]() mutable { writePasteboard(std::move(items), owner); });
}

std::vector<PasteboardItem> SimDesktop::pasteboardItems() const {
  std::lock_guard guard(mutex_);
  return items_;
}
// The delay is not slept: the reads add it to the simulated clock. With 50 ms set, one itemTypes()
// and two data() calls move now() on by 150 ms.
void SimDesktop::setPasteboardReadDelay(Duration delay) {
  std::lock_guard guard(mutex_);
  readDelay_ = delay;
}
void SimDesktop::setPasteboardGivesNoItemList(bool none) {
  std::lock_guard guard(mutex_);
  noItemList_ = none;
}
void SimDesktop::setPasteboardLostWithOwner(bool lost) {
  std::lock_guard guard(mutex_);
  pasteboardLostWithOwner_ = lost;
}
void SimDesktop::setPasteboardRefusesWrites(bool refuse) {
  std::lock_guard guard(mutex_);
  refuseWrites_ = refuse;
}
void SimDesktop::setPasteboardReadHook(std::function<void()> hook) {
  std::lock_guard guard(mutex_);
  readHook_ = std::move(hook);
}
int SimDesktop::pasteboardRestores() const {
  std::lock_guard guard(mutex_);
  return restores_;
}
// The time that clipboard writes and selection takes are stamped with: the executor's clock plus
// what simulated reads have used up. It locks for itself, also when noteWrite() is called under
// the lock.
MonotonicTime SimDesktop::now() const {
  std::lock_guard guard(mutex_);
  return main_.monotonicNow() + clockOffset_;
}

// --- Scripting: input -------------------------------------------------------------------------

void SimDesktop::setModifierFlags(std::uint64_t flags) {
  std::lock_guard guard(mutex_);
  modifiers_ = flags;
}
void SimDesktop::setPressedMouseButtons(std::uint32_t buttons) {
  std::lock_guard guard(mutex_);
  buttons_ = buttons;
}
void SimDesktop::setMouseLocation(Point location) {
  std::lock_guard guard(mutex_);
  mouse_ = location;
}
void SimDesktop::scheduleModifierFlags(Duration delay, std::uint64_t flags) {
  postMainAfter(delay, [this, flags] { setModifierFlags(flags); });
}

void SimDesktop::postInputLocked(const InputEvent& event, bool external) {
  for (auto& monitor : monitors_) {
    // Global monitors get events meant for other applications and local ones those of this
    // process, so `external` has to equal the monitor's kind. The mask then has to contain the bit
    // of the event's type.
    if (monitor.global != external || !(monitor.mask & inputEventMask(event.type))) continue;
    // The event is copied and the handler held weakly, so cancelling a monitor also stops events
    // already queued for it.
    postMain([handler = std::weak_ptr(monitor.handler), event] {
      if (auto h = handler.lock()) (*h)(event);
    });
  }
}

void SimDesktop::userInput(InputEvent event, bool external) {
  std::lock_guard guard(mutex_);
  postInputLocked(event, external);
}

void SimDesktop::setMonitorsInstallable(bool installable) {
  std::lock_guard guard(mutex_);
  monitorsInstallable_ = installable;
}
std::size_t SimDesktop::monitorCount() const {
  std::lock_guard guard(mutex_);
  return monitors_.size();
}

std::vector<SimDesktop::PostedEvent> SimDesktop::postedEvents() const {
  std::lock_guard guard(mutex_);
  return posted_;
}
// Keys whose press was delivered without a release so far. Events that were dropped do not count,
// so a complete keystroke leaves nothing here.
std::set<std::uint16_t> SimDesktop::heldPostedKeys() const {
  std::lock_guard guard(mutex_);
  return heldKeys_;
}
// The hook is called after an event was handled, dropped ones included, with a record that names
// the recipient. It runs without the lock and can change the desktop between the press and the
// release of a keystroke.
void SimDesktop::setKeyEventHook(std::function<void(const PostedEvent&)> hook) {
  std::lock_guard guard(mutex_);
  keyHook_ = std::move(hook);
}

void SimDesktop::setScreens(std::vector<Screen> screens, double statusBarThickness) {
  std::lock_guard guard(mutex_);
  screens_ = std::move(screens);
  thickness_ = statusBarThickness;
}
void SimDesktop::beginMenuTracking() {
  std::lock_guard guard(mutex_);
  for (auto& [id, handler] : menuObservers_)
    postMain([h = std::weak_ptr(handler)] {
      if (auto handler = h.lock()) (*handler)(true);
    });
}
void SimDesktop::endMenuTracking() {
  std::lock_guard guard(mutex_);
  for (auto& [id, handler] : menuObservers_)
    postMain([h = std::weak_ptr(handler)] {
      if (auto handler = h.lock()) (*handler)(false);
    });
}
int SimDesktop::accessibilitySettingsOpened() const {
  std::lock_guard guard(mutex_);
  return settingsOpened_;
}

// --- Accessibility ----------------------------------------------------------------------------

SimElementRef SimDesktop::element(const AXElement& handle) const {
  // Gives null for a null handle and for one of another type, so the callers need a single test
  // for both.
  return std::dynamic_pointer_cast<SimElement>(handle);
}

std::shared_ptr<SimDesktop::Observer> SimDesktop::observer(const AXObserver& handle) const {
  return std::dynamic_pointer_cast<Observer>(handle);
}

// Gives null once the application has terminated, even while others still hold it, so that calls
// on its element fail as for a process that is gone.
SimApplicationRef SimDesktop::applicationOf(const SimElement& e) const {
  auto app = e.application.lock();
  if (!app || app->terminated) return nullptr;
  return app;
}

bool SimDesktop::isProcessTrusted() {
  std::lock_guard guard(mutex_);
  return trusted_;
}

// Empty means it cannot be told without permission; false covers both a process that does not run
// and one that is not registered.
std::optional<bool> SimDesktop::isRegistered(std::int32_t processIdentifier) {
  if (!isProcessTrusted()) return std::nullopt;
  std::lock_guard guard(mutex_);
  auto it = running_.find(processIdentifier);
  return it != running_.end() && it->second->registered;
}

AXElement SimDesktop::applicationElement(std::int32_t processIdentifier) {
  std::lock_guard guard(mutex_);
  auto it = running_.find(processIdentifier);
  if (it != running_.end()) return it->second->element;
  // An element for a process that does not run: every call on it fails.
  auto orphan = std::make_shared<SimElement>();
  orphan->pid = processIdentifier;
  orphan->role = "AXApplication";
  orphan->destroyed = true;
  return orphan;
}

// Works without permission and on a destroyed element too. The value is stored with the element;
// the calls here do not wait.
AXError SimDesktop::setMessagingTimeout(const AXElement& handle, float seconds) {
  std::lock_guard guard(mutex_);
  auto e = element(handle);
  if (!e) return AXError::illegalArgument;
  e->messagingTimeout = seconds;
  return AXError::success;
}

int SimDesktop::attributeReads(AXAttribute attribute) const {
  std::lock_guard guard(mutex_);
  auto it = reads_.find(attribute);
  return it == reads_.end() ? 0 : it->second;
}

// Reads an attribute, testing in a fixed order: permission, a live element, an error scripted for
// the attribute, then the value. Application elements answer from the SimApplication, others from
// their own fields, with the attribute map as the last resort.
AXResult<AXValue> SimDesktop::copyAttribute(const AXElement& handle, AXAttribute attribute) {
  std::lock_guard guard(mutex_);
  // Counted before the checks, so attributeReads() includes reads that failed.
  reads_[attribute]++;
  if (!trusted_) return std::unexpected(AXError::apiDisabled);
  auto e = element(handle);
  if (!e || e->destroyed) return std::unexpected(AXError::invalidUIElement);
  if (auto error = e->errors.find(attribute); error != e->errors.end()) return std::unexpected(error->second);
  // A reference that is null or points to a destroyed element reads as noValue, so a client is not
  // handed an element it could not use.
  auto orNoValue = [](const SimElementRef& value) -> AXResult<AXValue> {
    if (!value || value->destroyed) return std::unexpected(AXError::noValue);
    return AXValue(AXElement(value));
  };
  // An application's element does not look in the attribute map, so attributes outside this list
  // are unsupported for it, even if a script stored one there.
  if (e->role == "AXApplication") {
    auto app = applicationOf(*e);
    if (!app) return std::unexpected(AXError::invalidUIElement);
    switch (attribute) {
      case AXAttribute::focusedUIElement:
        // Such an application hides its focus until a client sets manualAccessibility to true;
        // until then the focus reads as noValue.
        if (app->focusNeedsManualAccessibility && !app->manualAccessibility)
          return std::unexpected(AXError::noValue);
        return orNoValue(app->focused);
      case AXAttribute::focusedWindow:
        return orNoValue(app->focusedWindow);
      case AXAttribute::mainWindow:
        return orNoValue(app->mainWindow);
      case AXAttribute::menuBar:
        return orNoValue(app->menuBar);
      case AXAttribute::manualAccessibility:
        return AXValue(app->manualAccessibility);
      case AXAttribute::frontmost:
        return AXValue(frontmost_ == app);
      case AXAttribute::role:
        return AXValue(e->role);
      default:
        return std::unexpected(AXError::attributeUnsupported);
    }
  }
  switch (attribute) {
    case AXAttribute::role:
      return AXValue(e->role);
    case AXAttribute::subrole:
      if (!e->subrole) return std::unexpected(AXError::noValue);
      return AXValue(*e->subrole);
    case AXAttribute::value:
      if (!e->value) return std::unexpected(AXError::noValue);
      return AXValue(*e->value);
    case AXAttribute::selectedText:
      if (!e->selectedText) return std::unexpected(AXError::noValue);
      return AXValue(*e->selectedText);
    case AXAttribute::window: {
      auto window = e->window.lock();
      if (!window) return std::unexpected(AXError::noValue);
      return AXValue(AXElement(window));
    }
    case AXAttribute::children: {
      AXArray children;
      for (auto& child : e->children) children.push_back(AXValue(AXElement(child)));
      return AXValue(std::move(children));
    }
    case AXAttribute::selectedTextRanges: {
      // Lets a script make the client fall back to the single range below, which does not test
      // this flag.
      if (e->pluralRangesUnsupported) return std::unexpected(AXError::attributeUnsupported);
      if (e->role == "AXWindow" || e->role == "AXMenuItem")
        return std::unexpected(AXError::attributeUnsupported);
      AXArray ranges;
      for (auto& range : e->selectedRanges) ranges.emplace_back(range);
      return AXValue(std::move(ranges));
    }
    case AXAttribute::selectedTextRange:
      // With no ranges the single form answers an empty range at 0, whereas the plural form gives
      // an empty array. With several ranges the single form tells only the first.
      if (e->selectedRanges.empty()) return AXValue(AXRange{0, 0});
      return AXValue(e->selectedRanges.front());
    default:
      if (auto it = e->attributes.find(attribute); it != e->attributes.end()) return it->second;
      return std::unexpected(AXError::attributeUnsupported);
  }
}

AXResult<bool> SimDesktop::isAttributeSettable(const AXElement& handle, AXAttribute attribute) {
  std::lock_guard guard(mutex_);
  if (!trusted_) return std::unexpected(AXError::apiDisabled);
  auto e = element(handle);
  if (!e || e->destroyed) return std::unexpected(AXError::invalidUIElement);
  if (auto error = e->errors.find(attribute); error != e->errors.end()) return std::unexpected(error->second);
  return e->settable.contains(attribute);
}

// Writes an attribute after the same permission, life and scripted error checks as a read. Setting
// frontmost on an application asks for activation, and success then means that the request was
// made, not that the application is in front.
AXError SimDesktop::setAttribute(const AXElement& handle, AXAttribute attribute, const AXValue& value) {
  SimApplicationRef activated;
  {
    std::lock_guard guard(mutex_);
    if (!trusted_) return AXError::apiDisabled;
    auto e = element(handle);
    if (!e || e->destroyed) return AXError::invalidUIElement;
    if (auto error = e->errors.find(attribute); error != e->errors.end()) return error->second;
    const bool* flag = value.get<bool>();
    if (e->role == "AXApplication") {
      auto app = applicationOf(*e);
      if (!app) return AXError::invalidUIElement;
      if (attribute == AXAttribute::manualAccessibility && flag) {
        app->manualAccessibility = *flag;
        return AXError::success;
      }
      // Only true is accepted: frontmost set to false, or to something that is not a bool, is
      // answered as unsupported. The request is counted even if the application turns out not to
      // be activatable.
      if (attribute == AXAttribute::frontmost && flag && *flag) {
        app->frontmostRequests++;
        activated = app;
      } else {
        return AXError::attributeUnsupported;
      }
    } else {
      if (!e->settable.contains(attribute)) return AXError::attributeUnsupported;
      // Setting main to true has an effect. Other settable attributes, and main set to false,
      // succeed without the value being stored.
      if (attribute == AXAttribute::main && flag && *flag) {
        for (auto& [pid, app] : running_)
          if (app->pid == e->pid) app->mainWindow = e;
      }
      return AXError::success;
    }
  }
  std::lock_guard guard(mutex_);
  // Reached only from the frontmost case, since the other branches have returned, so `activated`
  // is not null.
  requestActivationLocked(activated);
  return AXError::success;
}

AXError SimDesktop::performAction(const AXElement& handle, AXAction action) {
  std::function<void()> press;
  {
    std::lock_guard guard(mutex_);
    if (!trusted_) return AXError::apiDisabled;
    auto e = element(handle);
    if (!e || e->destroyed) return AXError::invalidUIElement;
    if (e->actionError) return *e->actionError;
    // Raising changes the application's focused window but neither its main window nor which
    // application is in front. For actions other than raise, the element's press handler is run.
    if (action == AXAction::raise) {
      if (e->role != "AXWindow") return AXError::actionUnsupported;
      for (auto& [pid, app] : running_)
        if (app->pid == e->pid) app->focusedWindow = e;
      return AXError::success;
    }
    if (!e->onPress) return AXError::actionUnsupported;
    // Copied so that it can run after the lock is released; the handler may then change the
    // element or call back into the desktop.
    press = e->onPress;
  }
  press();
  return AXError::success;
}

// Does not ask for permission. A script can set an error or a different pid to report, while the
// internal matching by process goes on using e->pid.
AXResult<std::int32_t> SimDesktop::processIdentifier(const AXElement& handle) {
  std::lock_guard guard(mutex_);
  auto e = element(handle);
  if (!e || e->destroyed) return std::unexpected(AXError::invalidUIElement);
  if (e->processIdentifierError) return std::unexpected(*e->processIdentifierError);
  return e->reportedProcessIdentifier.value_or(e->pid);
}

// Elements are the same when both handles share one object. Two null handles do not count as the
// same.
bool SimDesktop::sameElement(const AXElement& a, const AXElement& b) {
  return a && b && a.get() == b.get();
}

// Creates an observer for a running process. It stays silent until it has a registration and
// schedule() has given it an executor.
AXResult<AXObserver> SimDesktop::createObserver(std::int32_t processIdentifier, AXObserverCallback callback) {
  std::lock_guard guard(mutex_);
  if (!trusted_) return std::unexpected(AXError::apiDisabled);
  auto it = running_.find(processIdentifier);
  if (it == running_.end()) return std::unexpected(AXError::invalidUIElement);
  if (it->second->observerError) return std::unexpected(*it->second->observerError);
  auto observer = std::make_shared<Observer>();
  observer->pid = processIdentifier;
  observer->callback = std::move(callback);
  // Observers whose handles were dropped leave their weak entries behind; clearing them here keeps
  // the list from growing with each new observer.
  std::erase_if(observers_, [](auto& w) { return w.expired(); });
  observers_.push_back(observer);
  return AXObserver(observer);
}

// Registers one element and name pair. A scripted error for that name comes before the test for
// duplicates, and a repeated pair is refused, so a later removal has a single entry to take out.
AXError SimDesktop::addNotification(const AXObserver& handle, const AXElement& elementHandle,
                                    std::string_view notification) {
  std::lock_guard guard(mutex_);
  auto o = observer(handle);
  auto e = element(elementHandle);
  if (!o) return AXError::invalidUIElementObserver;
  if (!e || e->destroyed) return AXError::invalidUIElement;
  if (auto error = e->notificationErrors.find(std::string(notification));
      error != e->notificationErrors.end())
    return error->second;
  for (auto& [weak, name] : o->registrations)
    if (weak.lock() == e && name == notification) return AXError::notificationAlreadyRegistered;
  o->registrations.emplace_back(e, std::string(notification));
  return AXError::success;
}

AXError SimDesktop::removeNotification(const AXObserver& handle, const AXElement& elementHandle,
                                       std::string_view notification) {
  std::lock_guard guard(mutex_);
  auto o = observer(handle);
  auto e = element(elementHandle);
  // Unlike adding, removing accepts a destroyed element, so a client can still tidy up after the
  // destruction notice.
  if (!o || !e) return AXError::illegalArgument;
  auto before = o->registrations.size();
  std::erase_if(o->registrations, [&](auto& r) { return r.first.lock() == e && r.second == notification; });
  return before == o->registrations.size() ? AXError::notificationNotRegistered : AXError::success;
}

void SimDesktop::schedule(const AXObserver& handle, ExecutorRef executor) {
  std::lock_guard guard(mutex_);
  if (auto o = observer(handle)) {
    o->target = std::move(executor);
    o->scheduled = true;
  }
}

void SimDesktop::unschedule(const AXObserver& handle) {
  std::lock_guard guard(mutex_);
  if (auto o = observer(handle)) {
    // Notifications already queued test this flag when they come up and are dropped.
    o->scheduled = false;
    o->target = ExecutorRef();
  }
}

// --- Event posting ------------------------------------------------------------------------------

bool SimDesktop::preflightPostEventAccess() {
  std::lock_guard guard(mutex_);
  return postAccess_;
}
bool SimDesktop::isSecureEventInputEnabled() {
  std::lock_guard guard(mutex_);
  return secureInput_;
}
bool SimDesktop::canCreateKeyboardEvents() {
  std::lock_guard guard(mutex_);
  return eventsCreatable_;
}

// Completes the delivery of an event that the caller has just appended to posted_: fills in the
// recipient, delivers, then calls the hook. The record has to be the last one, because it is found
// with back(). A recipient of 0 stands for none.
void SimDesktop::deliverKeystroke(std::int32_t recipient, const KeyboardEvent& event) {
  PostedEvent record;
  std::function<void(const PostedEvent&)> hook;
  {
    std::lock_guard guard(mutex_);
    record = posted_.back();
    record.recipient = recipient;
    posted_.back().recipient = recipient;
    hook = keyHook_;
  }
  // A dropped event reaches nobody.
  if (recipient != 0 || !record.processIdentifier) deliverTo(recipient, event);
  if (hook) hook(record);
}

// Carries out what a delivered key does: updates the held keys, shows a press to global monitors,
// and lets an application react to Command-C. A session event with nothing in front gets here with
// recipient 0; monitors still see it, but no application reacts.
void SimDesktop::deliverTo(std::int32_t recipient, const KeyboardEvent& event) {
  {
    std::lock_guard guard(mutex_);
    if (event.keyDown)
      heldKeys_.insert(event.virtualKey);
    else
      heldKeys_.erase(event.virtualKey);
    // Other applications' events are seen by global monitors, marker and all.
    if (recipient != ownPid_) {
      // Presses only are shown, not releases. The event's sourceUserData goes along, so a monitor
      // can recognise the events this process posted.
      if (event.keyDown)
        postInputLocked(InputEvent{InputEventType::keyDown, 0, 0, event.sourceUserData}, true);
    }
    auto it = running_.find(recipient);
    if (event.keyDown && event.virtualKey == VirtualKey::c && (event.flags & ModifierFlag::command) &&
        it != running_.end()) {
      auto app = it->second;
      // Counts keystrokes received, not copies made: it goes up even for a stopped program or one
      // that reacts to the menu alone.
      app->copyKeystrokes++;
      // The copy happens later, so it holds the application weakly; copyNow() does nothing if it
      // is gone or has terminated by then.
      std::weak_ptr<SimApplication> weak = app;
      // A stopped program acts on it only when resumed; a terminal interrupts its job instead.
      const SimCopyReaction reaction =
          app->stopped || app->terminalEmulator ? SimCopyReaction::never : app->copyReaction;
      switch (reaction) {
        case SimCopyReaction::atOnce:
          postMain([this, weak] { copyNow(weak); });
          break;
        case SimCopyReaction::afterDelay:
          postMainAfter(app->copyDelay, [this, weak] { copyNow(weak); });
          break;
        case SimCopyReaction::twice:
          postMain([this, weak] { copyNow(weak); });
          postMainAfter(app->secondCopyDelay, [this, weak] { copyNow(weak); });
          break;
        case SimCopyReaction::frontmostOnly:
          // Which application is in front is tested as the key arrives, not when the copy runs.
          if (frontmost_ == app) postMain([this, weak] { copyNow(weak); });
          break;
        case SimCopyReaction::never:
        case SimCopyReaction::menuOnly:
          break;
      }
    }
  }
}

// Makes the copy of an application's current content. The selection is read now rather than at the
// keystroke, so with a delayed reaction a selection changed in between is the one copied.
void SimDesktop::copyNow(std::weak_ptr<SimApplication> weak) {
  std::lock_guard guard(mutex_);
  auto app = weak.lock();
  if (!app || app->terminated) return;
  std::vector<PasteboardItem> items;
  // Scripted items take precedence over the selected text. With neither, the clipboard and its
  // change count stay as they are and no copy is counted.
  if (app->copyItems) {
    items = *app->copyItems;
  } else if (app->focused && app->focused->selectedText) {
    items = {simTextItem(*app->focused->selectedText)};
  } else {
    return;
  }
  app->copies++;
  writePasteboard(std::move(items), app->pid);
}

// Tells who receives an event posted to a process: the process itself, or 0 when it does not run,
// or when such posts follow the focus and it is not in front.
std::int32_t SimDesktop::processRecipientLocked(std::int32_t processIdentifier) const {
  if (!running_.contains(processIdentifier)) return 0;
  if (processPostsNeedFrontmost_ && (!frontmost_ || frontmost_->pid != processIdentifier)) return 0;
  return processIdentifier;
}

bool SimDesktop::processPostsGoToTheFocus() {
  std::lock_guard guard(mutex_);
  return processPostsNeedFrontmost_;
}

void SimDesktop::setProcessPostsNeedFrontmost(bool needed) {
  std::lock_guard guard(mutex_);
  processPostsNeedFrontmost_ = needed;
}

void SimDesktop::postToProcess(std::int32_t processIdentifier, const KeyboardEvent& event) {
  std::int32_t recipient = 0;
  {
    std::lock_guard guard(mutex_);
    // Recorded before delivery with recipient 0, which deliverKeystroke() replaces; a dropped
    // event therefore stays in the record with 0.
    posted_.push_back(PostedEvent{processIdentifier, 0, event});
    recipient = processRecipientLocked(processIdentifier);
  }
  deliverKeystroke(recipient, event);
}

void SimDesktop::postKeystrokeToProcess(std::int32_t processIdentifier, const KeyboardEvent& down,
                                        const KeyboardEvent& up) {
  std::int32_t recipient = 0;
  {
    std::lock_guard guard(mutex_);
    // Settled once for both halves. If the hook called for the press brings another application to
    // the front, the release still reaches the one that got the press, and no key stays held.
    recipient = processRecipientLocked(processIdentifier);
    posted_.push_back(PostedEvent{processIdentifier, 0, down});
  }
  deliverKeystroke(recipient, down);
  {
    std::lock_guard guard(mutex_);
    posted_.push_back(PostedEvent{processIdentifier, 0, up});
  }
  deliverKeystroke(recipient, up);
}

void SimDesktop::postKeystrokeToSession(const KeyboardEvent& down, const KeyboardEvent& up) {
  std::int32_t recipient = 0;
  {
    std::lock_guard guard(mutex_);
    // As for a post to a process, the receiver is fixed before the press and used for the release
    // too. With nothing in front it stays 0.
    if (frontmost_) recipient = frontmost_->pid;
    posted_.push_back(PostedEvent{std::nullopt, 0, down});
  }
  deliverKeystroke(recipient, down);
  {
    std::lock_guard guard(mutex_);
    posted_.push_back(PostedEvent{std::nullopt, 0, up});
  }
  deliverKeystroke(recipient, up);
}

// Asks an application to answer once it has worked through its input, and gives a number for
// wasAnswered(). Empty when the process does not run or does not answer such questions.
std::optional<std::uint64_t> SimDesktop::askForAnswerAfterInput(std::int32_t processIdentifier) {
  std::lock_guard guard(mutex_);
  auto it = running_.find(processIdentifier);
  if (it == running_.end() || !it->second->answersQuestions) return std::nullopt;
  const auto& app = it->second;
  // An application that copies after a delay counts as busy until then, unless it is set to answer
  // early. With a copyDelay of 300 ms, a question asked at 1000 ms can be answered from 1300 ms
  // on.
  const Duration busy =
      app->copyReaction == SimCopyReaction::afterDelay && !app->answersEarly ? app->copyDelay : Duration{};
  questions_.push_back({app, main_.monotonicNow() + clockOffset_ + busy});
  // The number is the question's position in the list. Questions are not removed, so earlier
  // numbers stay valid.
  return questions_.size() - 1;
}

// False for an unknown number, and while the application is stopped; one that is resumed after its
// time has passed counts as having answered.
bool SimDesktop::wasAnswered(std::uint64_t question) {
  std::lock_guard guard(mutex_);
  if (question >= questions_.size()) return false;
  auto app = questions_[question].application.lock();
  return app && !app->terminated && !app->stopped &&
         main_.monotonicNow() + clockOffset_ >= questions_[question].answerableAt;
}

void SimDesktop::postToSession(const KeyboardEvent& event) {
  std::int32_t recipient = 0;
  {
    std::lock_guard guard(mutex_);
    posted_.push_back(PostedEvent{std::nullopt, 0, event});
    if (frontmost_) recipient = frontmost_->pid;
  }
  deliverKeystroke(recipient, event);
}

// --- Input state ---------------------------------------------------------------------------------

std::uint32_t SimDesktop::pressedMouseButtons() {
  std::lock_guard guard(mutex_);
  return buttons_;
}
std::uint64_t SimDesktop::modifierFlags() {
  std::lock_guard guard(mutex_);
  return modifiers_;
}
Point SimDesktop::mouseLocation() {
  std::lock_guard guard(mutex_);
  return mouse_;
}

// Watches events that go to other applications. The returned registration removes the monitor by
// its number; it may outlive the desktop and therefore tests alive_ first. Empty when the script
// has made monitors impossible to install.
std::optional<PlatformRegistration> SimDesktop::addGlobalMonitor(std::uint64_t mask,
                                                                 InputEventHandler handler) {
  std::lock_guard guard(mutex_);
  if (!monitorsInstallable_) return std::nullopt;
  std::uint64_t id = nextId_++;
  monitors_.push_back(Monitor{id, true, mask, std::make_shared<InputEventHandler>(std::move(handler))});
  return PlatformRegistration([this, id, alive = std::weak_ptr(alive_)] {
    if (!alive.lock()) return;
    std::lock_guard guard(mutex_);
    std::erase_if(monitors_, [id](auto& m) { return m.id == id; });
  });
}

std::optional<PlatformRegistration> SimDesktop::addLocalMonitor(std::uint64_t mask,
                                                                InputEventHandler handler) {
  std::lock_guard guard(mutex_);
  if (!monitorsInstallable_) return std::nullopt;
  std::uint64_t id = nextId_++;
  monitors_.push_back(Monitor{id, false, mask, std::make_shared<InputEventHandler>(std::move(handler))});
  return PlatformRegistration([this, id, alive = std::weak_ptr(alive_)] {
    if (!alive.lock()) return;
    std::lock_guard guard(mutex_);
    std::erase_if(monitors_, [id](auto& m) { return m.id == id; });
  });
}

// --- Pasteboard ----------------------------------------------------------------------------------

std::int64_t SimDesktop::changeCount() {
  std::lock_guard guard(mutex_);
  return changeCount_;
}

std::optional<std::vector<std::vector<std::string>>> SimDesktop::itemTypes() {
  std::lock_guard guard(mutex_);
  clockOffset_ += readDelay_;
  // The time is charged first, so a read that yields no list costs as much as one that does.
  if (noItemList_) return std::nullopt;
  std::vector<std::vector<std::string>> types;
  for (auto& item : items_) {
    auto& list = types.emplace_back();
    for (auto& representation : item) list.push_back(representation.type);
  }
  return types;
}

// Gives the bytes of one representation; an item out of range or a type it lacks gives nothing. If
// an item lists a type twice, the last one wins.
std::optional<std::string> SimDesktop::data(std::size_t item, std::string_view type) {
  std::optional<std::string> result;
  std::function<void()> hook;
  {
    std::lock_guard guard(mutex_);
    clockOffset_ += readDelay_;
    if (item < items_.size()) {
      for (auto& representation : items_[item])
        if (representation.type == type) result = representation.data;
    }
    hook = readHook_;
  }
  // The result was taken under the lock before this, so a hook that rewrites the clipboard shows
  // the reader what a change during a read looks like: old bytes together with a new change count.
  if (hook) hook();
  return result;
}

std::optional<std::int32_t> SimDesktop::ownerProcessIdentifier() {
  std::lock_guard guard(mutex_);
  return owner_;
}

// Acts as a program taking the offered selection, or giving it up when `owner` is empty. Observers
// are called directly on the caller's thread, after the lock is released, with the same time stamp
// that is stored.
void SimDesktop::setOfferedSelection(std::optional<std::string> text, std::optional<std::int32_t> owner) {
  const double at = inputTime();
  std::vector<std::shared_ptr<std::function<void(const SelectionTake&)>>> observers;
  {
    std::lock_guard guard(mutex_);
    offeredSelection_ = std::move(text);
    offeredSelectionOwner_ = owner;
    offeredTakenAt_ = at;
    for (const auto& [id, observer] : offeredSelectionObservers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)(SelectionTake{owner, at});
}

// The simulated clock in seconds: with the executor at 2.5 s and 0.5 s used up by reads, this
// gives 3.0.
double SimDesktop::inputTime() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

std::optional<double> SimDesktop::selectionTakenAt() {
  std::lock_guard guard(mutex_);
  // The time of giving the selection up is stored as well, but without an owner it is not reported
  // as a take.
  if (!offeredSelectionOwner_) return std::nullopt;
  return offeredTakenAt_;
}

// Changes the text under the same owner: the time of the take stays and no observer is called.
void SimDesktop::setOfferedText(std::optional<std::string> text) {
  std::lock_guard guard(mutex_);
  offeredSelection_ = std::move(text);
}

std::size_t SimDesktop::offeredSelectionObserverCount() const {
  std::lock_guard guard(mutex_);
  return offeredSelectionObservers_.size();
}

std::optional<PlatformRegistration> SimDesktop::observeSelectionOwner(
    std::function<void(const SelectionTake&)> changed) {
  std::lock_guard guard(mutex_);
  const std::uint64_t id = nextOfferedSelectionObserver_++;
  offeredSelectionObservers_.emplace(
      id, std::make_shared<std::function<void(const SelectionTake&)>>(std::move(changed)));
  return PlatformRegistration([this, id] {
    std::lock_guard guard(mutex_);
    offeredSelectionObservers_.erase(id);
  });
}

std::optional<std::int32_t> SimDesktop::clipboardManagerProcessIdentifier() {
  std::lock_guard guard(mutex_);
  return clipboardManager_;
}

void SimDesktop::setClipboardManager(std::optional<std::int32_t> process) {
  std::lock_guard guard(mutex_);
  clipboardManager_ = process;
}

std::optional<std::int32_t> SimDesktop::selectionOwnerProcessIdentifier() {
  std::lock_guard guard(mutex_);
  return offeredSelectionOwner_;
}

std::optional<std::string> SimDesktop::selectionText() {
  return selectionTextPrefix(SIZE_MAX);
}

// Gives at most `enough` bytes: of a text of 10 bytes with `enough` 4, the first 4 are returned
// and counted. selectionText() comes through here too, so its bytes are counted as well.
std::optional<std::string> SimDesktop::selectionTextPrefix(std::size_t enough) {
  std::lock_guard guard(mutex_);
  if (!offeredSelection_) return std::nullopt;
  std::string text = offeredSelection_->substr(0, enough);
  offeredBytesHandedOver_ += text.size();
  return text;
}

std::size_t SimDesktop::offeredBytesHandedOver() const {
  std::lock_guard guard(mutex_);
  return offeredBytesHandedOver_;
}

void SimDesktop::setWhileOfferedIsRead(std::function<void()> action) {
  std::lock_guard guard(mutex_);
  whileOfferedIsRead_ = std::move(action);
}

Pasteboard::OfferedSelection SimDesktop::offeredSelectionBefore(std::size_t,
                                                                std::chrono::steady_clock::time_point) {
  std::function<void()> meanwhile;
  {
    std::lock_guard guard(mutex_);
    meanwhile = whileOfferedIsRead_;
  }
  // Runs before the state is read and without the lock, so an action that changes the owner or the
  // text here is reflected in the answer.
  if (meanwhile) meanwhile();
  std::lock_guard guard(mutex_);
  if (!offeredSelectionOwner_) return {};
  return OfferedSelection{offeredSelectionOwner_, offeredTypes_, offeredSelection_};
}

void SimDesktop::setOfferedTypes(std::vector<std::string> types) {
  std::lock_guard guard(mutex_);
  offeredTypes_ = std::move(types);
}

// True only while the loss is the latest change: after generation 7 was lost the count is 8, and a
// further write makes it 9 and clears vanishedAfter_.
bool SimDesktop::ownerVanishedAfter(std::int64_t generation) {
  std::lock_guard guard(mutex_);
  return vanishedAfter_ == generation && changeCount_ == generation + 1;
}

// Raises the change count and records this process as the writer, but leaves the items and their
// owner alone. They stay readable until writeItems(), and also after it if the write is refused.
std::int64_t SimDesktop::prepareForNewContents(bool) {
  std::lock_guard guard(mutex_);
  vanishedAfter_.reset();
  ++changeCount_;
  noteWrite(ownPid_, true);
  return changeCount_;
}

// Replaces the content under the generation that prepareForNewContents() started, so it does not
// raise the count itself. An empty list leaves no owner. A refused write changes nothing and is
// not counted as a restore.
bool SimDesktop::writeItems(const std::vector<PasteboardItem>& items) {
  std::lock_guard guard(mutex_);
  if (refuseWrites_) return false;
  items_ = items;
  owner_ = items.empty() ? std::nullopt : std::optional<std::int32_t>(ownPid_);
  restores_++;
  return true;
}

// --- Workspace -----------------------------------------------------------------------------------

RunningApplicationRef SimDesktop::frontmostApplication() {
  std::lock_guard guard(mutex_);
  return frontmost_;
}

RunningApplicationRef SimDesktop::runningApplication(std::int32_t processIdentifier) {
  std::lock_guard guard(mutex_);
  auto it = running_.find(processIdentifier);
  return it == running_.end() ? nullptr : it->second;
}

bool SimDesktop::isOwnApplicationActive() {
  std::lock_guard guard(mutex_);
  return frontmost_ == own_;
}

// Nothing to do: activate() here does not depend on the application in front giving way.
void SimDesktop::yieldActivation(const RunningApplicationRef&) {}

bool SimDesktop::activate(const RunningApplicationRef& application) {
  std::lock_guard guard(mutex_);
  auto it = running_.find(application ? application->processIdentifier() : 0);
  // A null application is looked up as pid 0. Comparing the objects also refuses a stale handle
  // whose pid now belongs to a newer application.
  if (it == running_.end() || it->second.get() != application.get()) return false;
  it->second->activationRequests++;
  requestActivationLocked(it->second);
  // Says that the request was made. It is true even when the application is not activatable and
  // stays behind, and when a delay is still running.
  return true;
}

// Brings an application to the front at once or after its activationDelay. The delayed form holds
// it weakly and tests again that it has not terminated, because it may end while the request is
// waiting.
void SimDesktop::requestActivationLocked(const SimApplicationRef& app) {
  if (!app->activatable || app->terminated) return;
  std::weak_ptr<SimApplication> weak = app;
  auto bring = [this, weak] {
    std::lock_guard guard(mutex_);
    auto app = weak.lock();
    if (app && !app->terminated) makeFrontmostLocked(app);
  };
  if (app->activationDelay > Duration::zero())
    postMainAfter(app->activationDelay, bring);
  else
    makeFrontmostLocked(app);
}

// Reports changes of the application in front from now on; the one in front at present is not
// reported.
PlatformRegistration SimDesktop::observeActivations(std::function<void(RunningApplicationRef)> handler) {
  std::lock_guard guard(mutex_);
  std::uint64_t id = nextId_++;
  activationObservers_[id] = std::make_shared<std::function<void(RunningApplicationRef)>>(std::move(handler));
  return PlatformRegistration([this, id, alive = std::weak_ptr(alive_)] {
    if (!alive.lock()) return;
    std::lock_guard guard(mutex_);
    activationObservers_.erase(id);
  });
}

PlatformRegistration SimDesktop::observeTermination(const RunningApplicationRef& application,
                                                    std::function<void()> handler) {
  // Shared, so that terminate() can call the handler from its own copy of the pointer after
  // releasing the lock.
  auto shared = std::make_shared<std::function<void()>>(std::move(handler));
  std::uint64_t id;
  {
    std::lock_guard guard(mutex_);
    id = nextId_++;
    // The watch refers to the application weakly, so watching it does not keep it alive.
    terminationWatches_.push_back(TerminationWatch{id, application, shared});
  }
  (*shared)();  // the initial value
  return PlatformRegistration([this, id, alive = std::weak_ptr(alive_)] {
    if (!alive.lock()) return;
    std::lock_guard guard(mutex_);
    std::erase_if(terminationWatches_, [id](auto& w) { return w.id == id; });
  });
}

void SimDesktop::openAccessibilitySettings(std::function<void()> done) {
  {
    std::lock_guard guard(mutex_);
    settingsOpened_++;
  }
  // `done` is posted instead of called here, so the caller returns before it runs; it may also be
  // empty.
  if (done) postMain(std::move(done));
}

// --- Screens -------------------------------------------------------------------------------------

std::vector<Screen> SimDesktop::screens() {
  std::lock_guard guard(mutex_);
  return screens_;
}
double SimDesktop::statusBarThickness() {
  std::lock_guard guard(mutex_);
  return thickness_;
}
PlatformRegistration SimDesktop::observeMenuTracking(std::function<void(bool)> handler) {
  std::lock_guard guard(mutex_);
  std::uint64_t id = nextId_++;
  menuObservers_[id] = std::make_shared<std::function<void(bool)>>(std::move(handler));
  // Removing the handler also silences tracking events already queued, because beginMenuTracking()
  // and endMenuTracking() post weak pointers to it.
  return PlatformRegistration([this, id, alive = std::weak_ptr(alive_)] {
    if (!alive.lock()) return;
    std::lock_guard guard(mutex_);
    menuObservers_.erase(id);
  });
}

}  // namespace glossweave
