#include "platform/linux/x11_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/unicode.h"
#include "base/worker_pool.h"
#include "platform/linux/process_info.h"
#include "platform/linux/x11_selection.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace glossweave::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every round trip with another X client (a selection owner) is bounded by this.
constexpr auto kTransferTimeout = 1000ms;
// A read without a deadline of its own: each round trip within kTransferTimeout, an INCR transfer
// within four of them.
constexpr auto kReadTimeout = 4 * kTransferTimeout;
// How long quitting waits for the clipboard manager to take our clipboard content.
constexpr auto kManagerHandOver = 3000ms;
// A selection target larger than this is not read at all (the snapshot's whole bound).
constexpr std::size_t kMaximumTransferBytes = 16777216;
// How long a posted key press is awaited among the raw events to be recognised as ours.
constexpr auto kPostedKeyLifetime = 2s;

// Targets that ask the owner to act or describe the selection and its owner rather than hold its
// content (the ICCCM's, and the ones owners such as autocutsel list): none is saved or given back.
constexpr std::string_view kMetaTargets[] = {"TARGETS",
                                             "MULTIPLE",
                                             "TIMESTAMP",
                                             "SAVE_TARGETS",
                                             "DELETE",
                                             "INSERT_SELECTION",
                                             "INSERT_PROPERTY",
                                             "LENGTH",
                                             "LIST_LENGTH",
                                             "USER",
                                             "HOSTNAME",
                                             "CLIENT_WINDOW",
                                             "PROCESS",
                                             "TASK",
                                             "OWNER_OS",
                                             "NAME",
                                             "CLASS",
                                             "IP_ADDRESS",
                                             "DECNET_ADDRESS",
                                             "CHARACTER_POSITION",
                                             "LINE_NUMBER",
                                             "COLUMN_NUMBER",
                                             "SPAN",
                                             "ATOM_PAIR",
                                             "PIXEL"};

// The names X11 programs give plain text besides plainTextType. The plain text is read once as
// UTF-8; each name is read as its owner serves it while the text is small, and a large text's other
// names are given back from the UTF-8 text (UTF8_STRING, TEXT, and STRING while it is Latin-1).
constexpr std::string_view kTextNames[] = {"UTF8_STRING",   "TEXT",       "STRING",
                                           "COMPOUND_TEXT", "text/plain", "text/plain;charset=UTF-8"};

bool isTextTarget(std::string_view name) {
  return name == Pasteboard::plainTextType || std::ranges::find(kTextNames, name) != std::end(kTextNames);
}

int ignoreXErrors(Display*, XErrorEvent*) {
  // Windows of other clients may vanish at any moment (a requestor, an owner, an active window):
  // the failed request is simply answered as "nothing there".
  return 0;
}

std::optional<std::string> utf8Property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      data == nullptr)
    return std::nullopt;
  std::string text(reinterpret_cast<const char*>(data), format == 8 ? count : 0);
  XFree(data);
  return text;
}

std::vector<unsigned long> cardinalProperty(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      data == nullptr)
    return values;
  if (format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    values.assign(items, items + count);
  }
  XFree(data);
  return values;
}

}  // namespace

struct X11Desktop::State {
  explicit State(Executor& executor) : main(executor.ref()) {}

  ExecutorRef main;
  std::weak_ptr<State> self;
  std::string displayName;
  pid_t ownPid = getpid();

  // Calls made synchronously by the interfaces share one connection.
  std::mutex callMutex;
  Display* call = nullptr;
  Window root = None;
  // Never mapped: a keyboard grab on it answers AlreadyGrabbed while another client holds the
  // keyboard and otherwise fails without grabbing anything (see isSecureEventInputEnabled).
  Window grabProbeWindow = None;
  SelectionAtoms selection{};
  Atom netActiveWindow = None, netWmPid = None, netClientList = None, netClientListStacking = None,
       netWorkarea = None, netCurrentDesktop = None, netWmName = None, utf8String = None, wmProtocols = None,
       netWmPing = None;
  bool hasXTest = false;

  // Questions asked of windows with _NET_WM_PING, by the number sent as the ping's time stamp; the
  // event thread marks them answered when the window's reply reaches the root window.
  struct Question {
    Window window;
    bool answered;
  };
  std::mutex questionsMutex;
  std::uint32_t nextQuestion = 1;
  std::map<std::uint32_t, Question> questions;

  // The event thread has a connection of its own.
  Display* events = nullptr;
  std::thread eventThread;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  int xiOpcode = -1;
  int xfixesEventBase = 0;
  int xtestKeyboard = -1;
  int xtestPointer = -1;
  std::atomic<std::int32_t> activePid{0};
  // When this application's menu last opened and closed, on the input's clock (negative: never). An
  // open menu grabs the pointer and the keyboard, so input made meanwhile went to the menu, whatever
  // window is active or under the pointer, however late this thread reads it: a tap on an entry
  // (press and release in one instant) is read after the menu closed on its release.
  std::atomic<double> menuOpenedAt{-1};
  std::atomic<double> menuClosedAt{-1};

  bool madeInOwnMenu(double time) const {
    const double opened = menuOpenedAt.load();
    const double closed = menuClosedAt.load();
    return opened >= 0 && time >= opened && (closed < opened || time <= closed);
  }

  // The clipboard. Reads have a connection of their own: they wait on other programs, and
  // must not hold up the calls above.
  std::unique_ptr<SelectionReader> reader;
  // PRIMARY (what is selected now), read only for sources that must not be sent a copy keystroke;
  // opened at the first such read.
  std::unique_ptr<SelectionReader> primaryReader;
  std::mutex primaryMutex;
  // The targets the clipboard's owner listed last (a snapshot reads its representations right after).
  std::mutex listedMutex;
  std::vector<std::string> listed;
  std::mutex clipboardMutex;
  std::atomic<std::int64_t> changeCount{0};
  // The ownerships of our own servers, as owner window and time stamp: they are no change. The
  // time tells a later client that got the same window identifier from ours.
  std::deque<std::pair<Window, Time>> ownOwnerships;
  int pendingClears = 0;
  std::optional<std::int64_t> preparedCount;
  // The generation whose owner went away, leaving the clipboard empty, while nothing came since.
  std::optional<std::int64_t> vanishedAfter;
  // The last generations' writers, by generation.
  std::map<std::int64_t, PasteboardWrite> writes;
  void noteWriteLocked(std::int64_t generation, PasteboardWrite write) {
    writes[generation] = write;
    while (writes.size() > Pasteboard::writesRemembered) writes.erase(writes.begin());
  }
  std::unique_ptr<SelectionServer> server;
  std::vector<std::unique_ptr<SelectionServer>> retiring;

  // Key presses this process posted, awaited among the raw events.
  struct Posted {
    int keycode;
    std::int64_t marker;
    Clock::time_point expires;
  };
  std::mutex postedMutex;
  std::deque<Posted> posted;

  // Monitors and observers, keyed by registration.
  std::mutex observersMutex;
  std::uint64_t nextId = 1;
  struct Monitor {
    std::uint64_t mask;
    bool global;
    std::shared_ptr<InputEventHandler> handler;
    double since;  // when it was added, on the time stamps' clock
  };
  std::map<std::uint64_t, Monitor> monitors;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(RunningApplicationRef)>>> activationObservers;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(bool)>>> menuObservers;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(const SelectionTake&)>>> primaryObservers;
  // The last take of PRIMARY the event thread saw: the owning window and the server's time of it.
  std::mutex primaryTakeMutex;
  Window primaryTakeOwner = None;
  double primaryTakenAt = 0;
  std::function<void()> settingsHandler;

  TerminationWatcher terminations;

  ~State() {
    if (eventThread.joinable()) {
      stopping = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
      eventThread.join();
    }
    // Our clipboard content lives in this process: a clipboard manager keeps it after we quit.
    if (server) server->handOverToManager(kManagerHandOver);
    server.reset();
    reader.reset();
    primaryReader.reset();
    if (events != nullptr) XCloseDisplay(events);
    if (call != nullptr) XCloseDisplay(call);
    if (wakeFd >= 0) close(wakeFd);
  }

  std::int32_t windowPid(Display* display, Window window) {
    if (window == None) return 0;
    auto values = cardinalProperty(display, window, netWmPid, XA_CARDINAL);
    if (!values.empty() && values[0] > 0) return static_cast<std::int32_t>(values[0]);
    // The server knows the client's process also for windows without _NET_WM_PID.
    XResClientIdSpec idQuery{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    std::int32_t pid = 0;
    if (XResQueryClientIds(display, 1, &idQuery, &count, &ids) == Success) {
      for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(count, ids);
    }
    return std::max(pid, 0);
  }

  // The process owning the active window; call under callMutex.
  std::int32_t frontProcessLocked();
  // Posts keystrokes of the C key sharing one set of modifiers; call under callMutex.
  void postLocked(const std::vector<KeyboardEvent>& keys);

  Window activeWindow(Display* display) {
    auto values = cardinalProperty(display, DefaultRootWindow(display), netActiveWindow, XA_WINDOW);
    return values.empty() ? None : static_cast<Window>(values[0]);
  }

  // --- the event thread ---------------------------------------------------------------------------

  void runEvents() {
    while (!stopping) {
      while (XPending(events) > 0) {
        XEvent event;
        XNextEvent(events, &event);
        handle(event);
      }
      pollfd descriptors[2] = {{ConnectionNumber(events), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(descriptors, 2, -1) < 0 && errno != EINTR) return;
    }
  }

  void handle(XEvent& event) {
    if (event.type == ClientMessage) {
      // A window's reply to our ping comes back to the root window, with the number we sent.
      const XClientMessageEvent& message = event.xclient;
      if (message.message_type != wmProtocols || message.format != 32 ||
          static_cast<Atom>(message.data.l[0]) != netWmPing)
        return;
      std::lock_guard lock(questionsMutex);
      auto found = questions.find(static_cast<std::uint32_t>(message.data.l[1]));
      if (found != questions.end() && found->second.window == static_cast<Window>(message.data.l[2]))
        found->second.answered = true;
    } else if (event.type == xfixesEventBase + XFixesSelectionNotify) {
      auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == XA_PRIMARY) {
        // The server's time of the take (the owner's own stamp, or the server's time where it gave
        // none), on the input's clock: a press in the owner after it is told from the press that made it.
        const bool taken = notify.owner != None && notify.subtype == XFixesSetSelectionOwnerNotify;
        const double takenAt = takeTimestamp(notify.selection_timestamp);
        {
          std::lock_guard lock(primaryTakeMutex);
          primaryTakeOwner = taken ? notify.owner : None;
          primaryTakenAt = takenAt;
        }
        std::vector<std::shared_ptr<std::function<void(const SelectionTake&)>>> observers;
        {
          std::lock_guard lock(observersMutex);
          for (const auto& [id, observer] : primaryObservers) observers.push_back(observer);
        }
        // The owner's process is asked only for someone who follows it (every selection anywhere
        // changes PRIMARY), and only for the last of a burst already queued: each ask is a round trip.
        if (observers.empty() || laterSelectionChangeQueued(XA_PRIMARY)) return;
        SelectionTake take{std::nullopt, takenAt};
        if (taken) {
          if (const std::int32_t pid = windowPid(events, notify.owner); pid > 0) take.owner = pid;
        }
        for (const auto& observer : observers) (*observer)(take);
        return;
      }
      if (notify.selection != selection.clipboard) return;
      // The server's time of the change, not when this thread read of it: behind a backlog of events
      // (a flood of PRIMARY changes) reading comes seconds late.
      const auto madeAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(timestamp(notify.timestamp))));
      // Asked as the change is read, before a clipboard manager takes the copy over (it may within
      // milliseconds) and before the source exits (it may right after its copy); a writer gone by
      // then (behind a backlog) is recorded as unknown, apart from an emptied clipboard.
      const std::int32_t writer = notify.owner == None ? 0 : windowPid(events, notify.owner);
      std::lock_guard lock(clipboardMutex);
      if (notify.owner == None && notify.subtype == XFixesSetSelectionOwnerNotify && pendingClears > 0) {
        --pendingClears;  // our own clearing
        return;
      }
      if (notify.owner != None &&
          std::ranges::find(ownOwnerships, std::pair{notify.owner, notify.selection_timestamp}) !=
              ownOwnerships.end())
        return;
      // Without a clipboard manager the content goes with its owner.
      if (notify.owner == None && notify.subtype != XFixesSetSelectionOwnerNotify)
        vanishedAfter = changeCount.load();
      else
        vanishedAfter.reset();
      noteWriteLocked(++changeCount, PasteboardWrite{writer, false, notify.owner == None, madeAt});
    } else if (event.type == PropertyNotify && event.xproperty.atom == netActiveWindow) {
      // The window manager names no window for a moment during a switch: that is not a change.
      const std::int32_t pid = windowPid(events, activeWindow(events));
      if (pid <= 0 || pid == activePid.exchange(pid)) return;
      notifyActivation(pid);
    } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode) {
      if (!XGetEventData(events, &event.xcookie)) return;
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      std::optional<InputEvent> input;
      if (event.xcookie.evtype == XI_RawKeyRelease) {
        controlsHeld.erase(raw->detail);
      } else if (event.xcookie.evtype == XI_RawKeyPress) {
        input = InputEvent{InputEventType::keyDown, 0, timestamp(raw->time),
                           raw->sourceid == xtestKeyboard ? takePosted(raw->detail) : 0};
        receiveKey(*input, raw->detail);
      } else if (event.xcookie.evtype == XI_RawButtonPress && (raw->detail < 4 || raw->detail > 7)) {
        // Buttons 4 to 7 are the scroll wheels.
        const auto type = raw->detail == 1   ? InputEventType::leftMouseDown
                          : raw->detail == 3 ? InputEventType::rightMouseDown
                                             : InputEventType::otherMouseDown;
        input = InputEvent{type, 0, timestamp(raw->time), 0};
        input->receiverProcessIdentifier = processUnderPointer();
      }
      XFreeEventData(events, &event.xcookie);
      if (input) dispatch(*input);
    }
  }

  // Whether a change of `selection`'s owner is queued behind the one being handled: looked for
  // among the events already read, none taken off the queue.
  bool laterSelectionChangeQueued(Atom selection) {
    struct Looking {
      int type;
      Atom selection;
      bool found;
    } looking{xfixesEventBase + XFixesSelectionNotify, selection, false};
    XEvent unused;
    XCheckIfEvent(
        events, &unused,
        [](Display*, XEvent* event, XPointer argument) -> Bool {
          auto* state = reinterpret_cast<Looking*>(argument);
          if (event->type == state->type &&
              reinterpret_cast<XFixesSelectionNotifyEvent*>(event)->selection == state->selection)
            state->found = true;
          return False;
        },
        reinterpret_cast<XPointer>(&looking));
    return looking.found;
  }

  // The Control keys held down, by key code, as the raw presses and releases came.
  std::set<int> controlsHeld;

  // The process of the window a key goes to (the one with the keyboard focus), and whether the key
  // is inert there (a modifier alone, or a key pressed with Alt or Super held) or copies. Read as the event
  // is read, a moment after the press.
  void receiveKey(InputEvent& input, int keycode) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(events, &focus, &revert);
    if (focus != None && focus != PointerRoot) input.receiverProcessIdentifier = windowPid(events, focus);
    const KeySym symbol = XkbKeycodeToKeysym(events, static_cast<KeyCode>(keycode), 0, 0);
    const unsigned int modifiers = pointerIn(DefaultRootWindow(events)).modifiers;
    input.inertKey = IsModifierKey(symbol) || (modifiers & (Mod1Mask | Mod4Mask)) != 0;
    if (symbol == XK_Control_L || symbol == XK_Control_R) controlsHeld.insert(keycode);
    // Control as the presses and releases came, in order: a quick Ctrl+C is often released by the
    // time its press is read.
    const bool control = !controlsHeld.empty() || (modifiers & ControlMask) != 0;
    input.copyKey = !input.inertKey && control && (symbol == XK_c || symbol == XK_C || symbol == XK_Insert);
  }

  // The child of `window` under the pointer (None when there is none) and the modifiers held now.
  struct Pointer {
    Window child = None;
    unsigned int modifiers = 0;
  };
  Pointer pointerIn(Window window) {
    Pointer pointer;
    Window root = None;
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
    if (!XQueryPointer(events, window, &root, &pointer.child, &x, &y, &windowX, &windowY, &pointer.modifiers))
      pointer.child = None;
    return pointer;
  }

  // The process of the window under the pointer: the deepest window there (inside a window
  // manager's frame, the application's own), 0 when none can be told.
  std::int32_t processUnderPointer() {
    Window window = DefaultRootWindow(events);
    for (int depth = 0; depth < 8; ++depth) {
      const Window child = pointerIn(window).child;
      if (child == None) break;
      window = child;
    }
    // The bare desktop (the root window) is no application's.
    return window == DefaultRootWindow(events) ? InputEvent::noApplication : windowPid(events, window);
  }

  // Now, in seconds since start-up on the monotonic clock (the clock of the input's time stamps).
  static double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

  // When a monitor added now begins, on the input's time stamps: the server stamps input with whole
  // milliseconds of its monotonic clock (its coarse clock, where that ticks each millisecond, which
  // lags up to one), so input made just after this moment can carry a stamp below the exact time.
  // Such input was dropped as made before the monitor. The start is the whole millisecond before.
  static double monitorStart() {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<double>(milliseconds - 1) / 1000.0;
  }

  // Seconds since start-up on the monotonic clock, from the server's millisecond time stamp (the
  // same clock, kept in 32 bits); the time of arrival when the server's clock is another one.
  static double timestamp(Time serverTime) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    const std::uint32_t age = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(serverTime);
    const long long milliseconds = age < 60000 ? now - age : now;
    return static_cast<double>(milliseconds) / 1000.0;
  }

  // The same for the time stamp an owner gave its take of a selection, which may be old (a program
  // stamps it with the last event it handled): an old stamp stays old, so that a press made after it
  // is told to come later, while the server's clock is known to be ours.
  double takeTimestamp(Time serverTime) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    const std::uint32_t age = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(serverTime);
    if (age < 60000) serverClockIsOurs = true;
    const long long milliseconds = serverClockIsOurs && age < (1U << 31) ? now - age : now;
    return static_cast<double>(milliseconds) / 1000.0;
  }
  // Whether a take's time stamp was seen that the monotonic clock explains (event thread only).
  bool serverClockIsOurs = false;

  std::int64_t takePosted(int keycode) {
    std::lock_guard lock(postedMutex);
    const auto now = Clock::now();
    std::erase_if(posted, [&](const Posted& entry) { return entry.expires < now; });
    auto found = std::ranges::find_if(posted, [&](const Posted& entry) { return entry.keycode == keycode; });
    if (found == posted.end()) return 0;
    const std::int64_t marker = found->marker;
    posted.erase(found);
    return marker;
  }

  void dispatch(InputEvent event) {
    // Raw events reach the root window whoever has the focus: the active window tells whether
    // the press went to this application (local) or to another one (global), and which one.
    event.processIdentifier = activePid.load();
    if (madeInOwnMenu(event.timestamp)) {
      event.processIdentifier = event.receiverProcessIdentifier = ownPid;
      event.inOwnMenu = true;
    }
    const bool own = event.processIdentifier == ownPid;
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(observersMutex);
      // A monitor is told of input made after it was added. This thread can read a press late (on a
      // busy machine): the press on the tray icon that started a capture then reached the capture's
      // monitors, added meanwhile, as the user's own input, and the capture gave up.
      for (auto& [id, monitor] : monitors)
        if ((monitor.mask & inputEventMask(event.type)) != 0 && monitor.global == !own &&
            event.timestamp >= monitor.since)
          ids.push_back(id);
    }
    for (std::uint64_t id : ids) {
      // Looked up again on the main executor: a monitor removed there is never called afterwards.
      main.post([weak = self, id, event] {
        auto state = weak.lock();
        if (!state) return;
        std::shared_ptr<InputEventHandler> handler;
        {
          std::lock_guard lock(state->observersMutex);
          auto found = state->monitors.find(id);
          if (found == state->monitors.end()) return;
          handler = found->second.handler;
        }
        (*handler)(event);
      });
    }
  }

  void notifyActivation(std::int32_t pid) {
    std::vector<std::weak_ptr<std::function<void(RunningApplicationRef)>>> handlers;
    {
      std::lock_guard lock(observersMutex);
      for (auto& [id, handler] : activationObservers) handlers.push_back(handler);
    }
    if (handlers.empty()) return;
    RunningApplicationRef application = ProcessApplication::find(pid);
    main.post([handlers = std::move(handlers), application] {
      for (auto& weak : handlers)
        if (auto live = weak.lock()) (*live)(application);
    });
  }
};

X11Desktop::X11Desktop(std::shared_ptr<State> state) : state_(std::move(state)) {}

X11Desktop::~X11Desktop() = default;

std::expected<std::unique_ptr<X11Desktop>, std::string> X11Desktop::open(Executor& main,
                                                                         const std::string& displayName,
                                                                         Listening listening) {
  XInitThreads();
  const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
  if (name == nullptr || *name == '\0')
    return std::unexpected("there is no X11 display (DISPLAY is not set); an X11 session is needed");
  auto state = std::make_shared<State>(main);
  state->self = state;
  state->displayName = name;
  XSetErrorHandler(ignoreXErrors);
  state->call = XOpenDisplay(name);
  state->events = XOpenDisplay(name);
  if (state->call == nullptr || state->events == nullptr)
    return std::unexpected("the X11 display \"" + std::string(name) + "\" cannot be opened");
  Display* call = state->call;
  state->root = DefaultRootWindow(call);
  state->selection = SelectionAtoms::intern(call);
  state->netActiveWindow = XInternAtom(call, "_NET_ACTIVE_WINDOW", False);
  state->netWmPid = XInternAtom(call, "_NET_WM_PID", False);
  state->netClientList = XInternAtom(call, "_NET_CLIENT_LIST", False);
  state->netClientListStacking = XInternAtom(call, "_NET_CLIENT_LIST_STACKING", False);
  state->netWorkarea = XInternAtom(call, "_NET_WORKAREA", False);
  state->netCurrentDesktop = XInternAtom(call, "_NET_CURRENT_DESKTOP", False);
  state->netWmName = XInternAtom(call, "_NET_WM_NAME", False);
  state->wmProtocols = XInternAtom(call, "WM_PROTOCOLS", False);
  state->netWmPing = XInternAtom(call, "_NET_WM_PING", False);
  state->utf8String = state->selection.utf8String;

  int event = 0, error = 0, major = 0, minor = 0;
  state->hasXTest = XTestQueryExtension(call, &event, &error, &major, &minor) == True;
  if (!XFixesQueryExtension(state->events, &state->xfixesEventBase, &error))
    return std::unexpected("the X server has no XFIXES extension");
  int xiEvent = 0;
  if (!XQueryExtension(state->events, "XInputExtension", &state->xiOpcode, &xiEvent, &error))
    return std::unexpected("the X server has no XInput extension");
  int xiMajor = 2, xiMinor = 2;
  if (XIQueryVersion(state->events, &xiMajor, &xiMinor) != Success)
    return std::unexpected("the X server has no XInput 2.2");

  XSetWindowAttributes probeAttributes{};
  state->grabProbeWindow =
      XCreateWindow(call, state->root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &probeAttributes);
  state->reader = SelectionReader::open(name);
  if (!state->reader)
    return std::unexpected("the X11 display \"" + std::string(name) + "\" cannot be opened");

  // The XTEST devices: key presses from them are synthetic (ours, or another XTest user's).
  int deviceCount = 0;
  if (XIDeviceInfo* devices = XIQueryDevice(state->events, XIAllDevices, &deviceCount)) {
    for (int i = 0; i < deviceCount; ++i) {
      const std::string deviceName = devices[i].name;
      if (deviceName == "Virtual core XTEST keyboard") state->xtestKeyboard = devices[i].deviceid;
      if (deviceName == "Virtual core XTEST pointer") state->xtestPointer = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
  }

  Display* events = state->events;
  const Window root = DefaultRootWindow(events);
  // The windows' replies to our pings are sent to the root window for its structure (Qt) or
  // substructure (GTK) listeners.
  if (listening == Listening::everything) {
    XSelectInput(events, root, PropertyChangeMask | StructureNotifyMask | SubstructureNotifyMask);
    XFixesSelectSelectionInput(events, root, state->selection.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // What is selected now: a program taking PRIMARY shows a selection, also one whose selection the
    // accessibility tree does not show.
    XFixesSelectSelectionInput(events, root, XA_PRIMARY,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XISetMask(mask, XI_RawButtonPress);
    XIEventMask eventMask{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(events, root, &eventMask, 1);
  }
  state->activePid = state->windowPid(events, state->activeWindow(events));
  XSync(events, False);

  state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  State* raw = state.get();
  state->eventThread = std::thread([raw] { raw->runEvents(); });
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(state)));
}

// --- EventPosting ---------------------------------------------------------------------------------

bool X11Desktop::preflightPostEventAccess() {
  return state_->hasXTest;
}

bool X11Desktop::canCreateKeyboardEvents() {
  return state_->hasXTest;
}

bool X11Desktop::isSecureEventInputEnabled() {
  // X11 has no secure keyboard entry, but a password prompt or a screen locker takes an active
  // keyboard grab, which is its equivalent. The server answers a grab request with AlreadyGrabbed
  // before it looks at the window, so a request on a window that is never mapped detects another
  // client's grab and otherwise fails (GrabNotViewable) without grabbing anything: no focus
  // change reaches any application.
  std::lock_guard lock(state_->callMutex);
  Display* call = state_->call;
  const int status =
      XGrabKeyboard(call, state_->grabProbeWindow, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(call, CurrentTime);
  XFlush(call);
  return status == AlreadyGrabbed || status == GrabFrozen;
}

std::int32_t X11Desktop::State::frontProcessLocked() {
  const std::int32_t pid = windowPid(call, activeWindow(call));
  // During a switch the window manager names no window for a moment: the last known one stands.
  return pid > 0 ? pid : activePid.load();
}

void X11Desktop::State::postLocked(const std::vector<KeyboardEvent>& keys) {
  const int key = XKeysymToKeycode(call, XK_c);
  for (const KeyboardEvent& event : keys)
    if (event.virtualKey != VirtualKey::c || event.flags != keys.front().flags) return;
  std::vector<int> modifiers;
  // The desktop's Command is Ctrl here, Option is Alt, and Control the Super key.
  const std::uint64_t flags = keys.front().flags;
  if (flags & ModifierFlag::command) modifiers.push_back(XKeysymToKeycode(call, XK_Control_L));
  if (flags & ModifierFlag::shift) modifiers.push_back(XKeysymToKeycode(call, XK_Shift_L));
  if (flags & ModifierFlag::option) modifiers.push_back(XKeysymToKeycode(call, XK_Alt_L));
  if (flags & ModifierFlag::control) modifiers.push_back(XKeysymToKeycode(call, XK_Super_L));
  if (key == 0 || std::ranges::find(modifiers, 0) != modifiers.end()) return;
  {
    // Every press we make is awaited among the raw events, to carry our marker there.
    std::lock_guard postedLock(postedMutex);
    const auto expires = Clock::now() + kPostedKeyLifetime;
    for (int modifier : modifiers) posted.push_back({modifier, keys.front().sourceUserData, expires});
    for (const KeyboardEvent& event : keys)
      if (event.keyDown) posted.push_back({key, event.sourceUserData, expires});
  }
  // The modifiers travel with the events: pressed before them and released after them, so that
  // nothing stays held between two posts.
  for (int modifier : modifiers) XTestFakeKeyEvent(call, static_cast<unsigned>(modifier), True, CurrentTime);
  for (const KeyboardEvent& event : keys)
    XTestFakeKeyEvent(call, static_cast<unsigned>(key), event.keyDown ? True : False, CurrentTime);
  for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier)
    XTestFakeKeyEvent(call, static_cast<unsigned>(*modifier), False, CurrentTime);
  XSync(call, False);
}

void X11Desktop::postToProcess(std::int32_t processIdentifier, const KeyboardEvent& event) {
  postKeystrokeToProcessImpl(processIdentifier, {event});
}

void X11Desktop::postToSession(const KeyboardEvent& event) {
  if (!state_->hasXTest) return;
  std::lock_guard lock(state_->callMutex);
  state_->postLocked({event});
}

void X11Desktop::postKeystrokeToProcess(std::int32_t processIdentifier, const KeyboardEvent& down,
                                        const KeyboardEvent& up) {
  postKeystrokeToProcessImpl(processIdentifier, {down, up});
}

void X11Desktop::postKeystrokeToSession(const KeyboardEvent& down, const KeyboardEvent& up) {
  if (!state_->hasXTest) return;
  std::lock_guard lock(state_->callMutex);
  state_->postLocked({down, up});
}

void X11Desktop::postKeystrokeToProcessImpl(std::int32_t processIdentifier,
                                            const std::vector<KeyboardEvent>& keys) {
  if (!state_->hasXTest) return;
  // The front is checked once for all the events, under the same lock as the posting: they go
  // out together or not at all.
  std::lock_guard lock(state_->callMutex);
  if (state_->frontProcessLocked() != processIdentifier) return;
  state_->postLocked(keys);
}

std::optional<std::uint64_t> X11Desktop::askForAnswerAfterInput(std::int32_t processIdentifier) {
  std::lock_guard lock(state_->callMutex);
  Display* call = state_->call;
  // Posted keystrokes reach the active window: that is the one asked.
  const Window window = state_->activeWindow(call);
  if (window == None || state_->windowPid(call, window) != processIdentifier) return std::nullopt;
  Atom* protocols = nullptr;
  int count = 0;
  bool pings = false;
  if (XGetWMProtocols(call, window, &protocols, &count) != 0) {
    pings = std::find(protocols, protocols + count, state_->netWmPing) != protocols + count;
    XFree(protocols);
  }
  if (!pings) return std::nullopt;
  std::uint32_t number = 0;
  {
    std::lock_guard questionsLock(state_->questionsMutex);
    // Only the latest questions are of use to anyone.
    while (state_->questions.size() >= 64) state_->questions.erase(state_->questions.begin());
    number = state_->nextQuestion++;
    if (state_->nextQuestion == 0) state_->nextQuestion = 1;
    state_->questions[number] = {window, false};
  }
  // The ping of the window-manager protocols: the client sends it back to the root window as soon as
  // it reads it, after the input that came before it.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = state_->wmProtocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(state_->netWmPing);
  event.xclient.data.l[1] = static_cast<long>(number);
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(call, window, False, NoEventMask, &event);
  XFlush(call);
  return number;
}

bool X11Desktop::wasAnswered(std::uint64_t question) {
  std::lock_guard lock(state_->questionsMutex);
  auto found = state_->questions.find(static_cast<std::uint32_t>(question));
  return found != state_->questions.end() && found->second.answered;
}

// --- InputState -----------------------------------------------------------------------------------

namespace {
struct PointerState {
  unsigned mask = 0;
  int x = 0, y = 0;
};
PointerState queryPointer(Display* display) {
  Window root = None, child = None;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
  return {mask, rootX, rootY};
}
}  // namespace

std::uint32_t X11Desktop::pressedMouseButtons() {
  std::lock_guard lock(state_->callMutex);
  const unsigned mask = queryPointer(state_->call).mask;
  std::uint32_t buttons = 0;
  if (mask & Button1Mask) buttons |= 1U << 0;
  if (mask & Button3Mask) buttons |= 1U << 1;
  if (mask & Button2Mask) buttons |= 1U << 2;
  return buttons;
}

std::uint64_t X11Desktop::modifierFlags() {
  std::lock_guard lock(state_->callMutex);
  const unsigned mask = queryPointer(state_->call).mask;
  std::uint64_t flags = 0;
  if (mask & LockMask) flags |= ModifierFlag::capsLock;
  if (mask & ShiftMask) flags |= ModifierFlag::shift;
  if (mask & ControlMask) flags |= ModifierFlag::command;
  if (mask & Mod1Mask) flags |= ModifierFlag::option;
  if (mask & Mod4Mask) flags |= ModifierFlag::control;
  return flags;
}

Point X11Desktop::mouseLocation() {
  std::lock_guard lock(state_->callMutex);
  const auto pointer = queryPointer(state_->call);
  return {static_cast<double>(pointer.x), static_cast<double>(pointer.y)};
}

std::optional<PlatformRegistration> X11Desktop::addGlobalMonitor(std::uint64_t mask,
                                                                 InputEventHandler handler) {
  std::lock_guard lock(state_->observersMutex);
  const std::uint64_t id = state_->nextId++;
  state_->monitors[id] = {mask, true, std::make_shared<InputEventHandler>(std::move(handler)),
                          State::monitorStart()};
  std::weak_ptr<State> weak = state_;
  return PlatformRegistration([weak, id] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->observersMutex);
      state->monitors.erase(id);
    }
  });
}

std::optional<PlatformRegistration> X11Desktop::addLocalMonitor(std::uint64_t mask,
                                                                InputEventHandler handler) {
  std::lock_guard lock(state_->observersMutex);
  const std::uint64_t id = state_->nextId++;
  state_->monitors[id] = {mask, false, std::make_shared<InputEventHandler>(std::move(handler)),
                          State::monitorStart()};
  std::weak_ptr<State> weak = state_;
  return PlatformRegistration([weak, id] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->observersMutex);
      state->monitors.erase(id);
    }
  });
}

// --- Pasteboard -----------------------------------------------------------------------------------

std::int64_t X11Desktop::changeCount() {
  return state_->changeCount.load();
}

std::optional<std::vector<std::vector<std::string>>> X11Desktop::itemTypes() {
  return itemTypesBefore(Clock::now() + kReadTimeout);
}

namespace {

// The content targets the selection's owner lists (TARGETS, without the ones that ask the owner to
// act or describe it), each once; none when it does not answer by `deadline`.
std::optional<std::vector<std::string>> listedTargets(SelectionReader& reader, Clock::time_point deadline) {
  auto targets = reader.read(reader.atoms().targets, {kTransferTimeout, deadline, kMaximumTransferBytes});
  if (!targets || targets->format != 32) return std::nullopt;
  std::vector<std::string> listed;
  for (std::size_t offset = 0; offset + 4 <= targets->bytes.size(); offset += 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, targets->bytes.data() + offset, 4);
    auto type = reader.atomName(value);
    if (!type) continue;
    if (std::ranges::find(kMetaTargets, *type) != std::end(kMetaTargets)) continue;
    if (std::ranges::find(listed, *type) != listed.end()) continue;
    listed.push_back(std::move(*type));
  }
  return listed;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> X11Desktop::itemTypesBefore(Clock::time_point deadline) {
  SelectionReader& reader = *state_->reader;
  if (!reader.hasOwner()) return std::vector<std::vector<std::string>>{};
  auto found = listedTargets(reader, deadline);
  if (!found) return std::nullopt;
  std::vector<std::string> listed = std::move(*found);
  {
    std::lock_guard lock(state_->listedMutex);
    state_->listed = listed;
  }
  // Plain text under any of its names is named plainTextType once, in front of its other names: it
  // is read as UTF-8 (UTF8_STRING where the owner serves it, else converted from what it serves),
  // and each other name the owner lists is kept as the owner serves it. UTF8_STRING is the plain text
  // itself unless the owner also lists the MIME name, which is then kept as served.
  const bool mime = std::ranges::find(listed, plainTextType) != listed.end();
  std::vector<std::string> types;
  bool textNamed = false;
  for (auto& type : listed) {
    if (!isTextTarget(type)) {
      types.push_back(std::move(type));
      continue;
    }
    if (!std::exchange(textNamed, true)) types.emplace_back(plainTextType);
    if (type == plainTextType || (type == "UTF8_STRING" && !mime)) continue;
    types.push_back(std::move(type));
  }
  if (types.empty()) return std::vector<std::vector<std::string>>{};
  return std::vector<std::vector<std::string>>{std::move(types)};
}

bool X11Desktop::isTextName(std::string_view type) const {
  return type != plainTextType && isTextTarget(type);
}

std::optional<std::string> X11Desktop::data(std::size_t item, std::string_view type) {
  return dataBefore(item, type, Clock::now() + kReadTimeout);
}

std::optional<std::string> X11Desktop::dataBefore(std::size_t item, std::string_view type,
                                                  Clock::time_point deadline) {
  return dataPrefixBefore(item, type, SIZE_MAX, deadline);
}

namespace {

std::optional<SelectionData> readPlainText(SelectionReader& reader, std::size_t enough,
                                           Clock::time_point deadline, std::string* readAs = nullptr,
                                           bool* refusedAll = nullptr) {
  // UTF-8 text is read as UTF8_STRING, which nearly every toolkit offers (Qt answers the MIME name it
  // does not offer with an empty property rather than a refusal); then as the MIME name; then as
  // the older names, converted: an owner that serves its text only as STRING (Latin-1), TEXT or
  // text/plain still has plain text. Each next name only after a refusal, while there is time left.
  const std::string_view names[] = {"UTF8_STRING", Pasteboard::plainTextType, "STRING", "TEXT", "text/plain"};
  for (const std::string_view name : names) {
    if (Clock::now() >= deadline) return std::nullopt;
    bool refused = false;
    const auto step = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(1));
    auto read = reader.read(reader.atom(std::string(name)),
                            {std::min<std::chrono::milliseconds>(kTransferTimeout, step), deadline,
                             kMaximumTransferBytes, enough},
                            &refused);
    if (!read) {
      if (refused) continue;
      return std::nullopt;
    }
    const std::optional<std::string> encoding = reader.atomName(read->type);
    // A text read only as far as the caller needs may end inside a character.
    std::string_view whole = read->bytes;
    if (whole.size() > enough) whole = whole.substr(0, unicode::completeUtf8Prefix(whole));
    if (read->type == XA_STRING || (name == "STRING" && encoding != "UTF8_STRING")) {
      read->bytes = unicode::latin1ToUtf8(read->bytes);
    } else if (!unicode::isValidUtf8(whole)) {
      // COMPOUND_TEXT beyond ASCII, or text/plain in another encoding: not taken for UTF-8.
      if (name == "UTF8_STRING" || name == Pasteboard::plainTextType) return read;
      continue;
    }
    read->type = reader.atoms().utf8String;
    if (readAs != nullptr) *readAs = name;
    return read;
  }
  // Every name refused (or held no text): the owner answered that it has no text.
  if (refusedAll != nullptr) *refusedAll = true;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> X11Desktop::dataPrefixBefore(std::size_t item, std::string_view type,
                                                        std::size_t enough, Clock::time_point deadline) {
  if (item != 0) return std::nullopt;
  SelectionReader& reader = *state_->reader;
  std::optional<SelectionData> result;
  if (type == plainTextType)
    result = readPlainText(reader, enough, deadline);
  else
    result = reader.read(reader.atom(std::string(type)),
                         {kTransferTimeout, deadline, kMaximumTransferBytes, enough});
  if (!result) return std::nullopt;
  return std::move(result->bytes);
}

Pasteboard::RepresentationRead X11Desktop::representationBefore(std::size_t item, std::string_view type,
                                                                Clock::time_point deadline) {
  if (item != 0) return {};
  SelectionReader& reader = *state_->reader;
  std::string target(type);
  bool listed = true;
  if (type == plainTextType) {
    std::lock_guard lock(state_->listedMutex);
    const auto& names = state_->listed;
    listed = std::ranges::find(names, std::string(plainTextType)) != names.end();
    if (!listed && std::ranges::find(names, "UTF8_STRING") != names.end()) {
      target = "UTF8_STRING";
      listed = true;
    }
  }
  std::optional<SelectionData> read;
  bool refused = false;
  std::string readAs;
  if (listed)
    read = reader.read(reader.atom(target), {kTransferTimeout, deadline, kMaximumTransferBytes}, &refused);
  else
    read = readPlainText(reader, SIZE_MAX, deadline, &readAs);  // text served only under older names
  if (!read) return {std::nullopt, refused};
  PasteboardRepresentation representation{std::string(type), std::move(read->bytes), {}};
  if (auto encoding = reader.atomName(read->type); encoding && *encoding != type)
    representation.encoding = std::move(*encoding);
  // Converted from an older name (STRING, TEXT, text/plain): the encoding names it, so that a write
  // gives the content back under that name as served, rebuilding no other name from the conversion.
  if (!readAs.empty() && readAs != "UTF8_STRING" && readAs != plainTextType) representation.encoding = readAs;
  return {std::move(representation), false};
}

std::optional<std::int32_t> X11Desktop::selectionOwnerProcessIdentifier() {
  std::lock_guard lock(state_->callMutex);
  const Window owner = XGetSelectionOwner(state_->call, XA_PRIMARY);
  if (owner == None) return std::nullopt;
  const std::int32_t pid = state_->windowPid(state_->call, owner);
  if (pid <= 0) return std::nullopt;
  return pid;
}

std::optional<PlatformRegistration> X11Desktop::observeSelectionOwner(
    std::function<void(const SelectionTake&)> changed) {
  auto observer = std::make_shared<std::function<void(const SelectionTake&)>>(std::move(changed));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->observersMutex);
    id = state_->nextId++;
    state_->primaryObservers.emplace(id, std::move(observer));
  }
  std::weak_ptr<State> weak = state_;
  return PlatformRegistration([weak, id] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->observersMutex);
      state->primaryObservers.erase(id);
    }
  });
}

std::optional<double> X11Desktop::selectionTakenAt() {
  Window owner = None;
  {
    std::lock_guard lock(state_->callMutex);
    owner = XGetSelectionOwner(state_->call, XA_PRIMARY);
  }
  std::lock_guard lock(state_->primaryTakeMutex);
  // Only the take of the window that owns it now: an older one tells nothing of this owner.
  if (owner == None || owner != state_->primaryTakeOwner) return std::nullopt;
  return state_->primaryTakenAt;
}

std::optional<std::string> X11Desktop::selectionText() {
  return selectionTextPrefix(SIZE_MAX);
}

std::optional<std::string> X11Desktop::selectionTextPrefix(std::size_t enough) {
  // A connection of its own, under a lock of its own: the transfer waits on the owning application.
  std::lock_guard lock(state_->primaryMutex);
  if (!state_->primaryReader) state_->primaryReader = SelectionReader::open(state_->displayName, "PRIMARY");
  if (!state_->primaryReader) return std::nullopt;
  SelectionReader& reader = *state_->primaryReader;
  if (!reader.hasOwner()) return std::nullopt;
  // The same plain text as a capture reads (offeredSelectionBefore), whatever name it is served under.
  auto result = readPlainText(reader, enough, Clock::now() + kReadTimeout);
  if (!result) return std::nullopt;
  return std::move(result->bytes);
}

Pasteboard::OfferedSelection X11Desktop::offeredSelectionBefore(std::size_t enough,
                                                                Clock::time_point deadline) {
  std::lock_guard lock(state_->primaryMutex);
  if (!state_->primaryReader) state_->primaryReader = SelectionReader::open(state_->displayName, "PRIMARY");
  if (!state_->primaryReader) return {};
  SelectionReader& reader = *state_->primaryReader;
  OfferedSelection offered;
  offered.owner = selectionOwnerProcessIdentifier();
  if (!offered.owner) return {};
  // What it lists tells a list of files (a file manager's) from text; an owner that lists nothing
  // in time is still asked for its text.
  if (auto listed = listedTargets(reader, deadline)) offered.types = std::move(*listed);
  // Its plain text under whichever name it serves it (a plain X11 program serves STRING alone).
  bool refused = false;
  if (auto result = readPlainText(reader, enough, deadline, nullptr, &refused))
    offered.text = std::move(result->bytes);
  else
    offered.answered = refused;
  // The owner may have changed during the transfer: the text is then another program's.
  if (selectionOwnerProcessIdentifier() != offered.owner) return {};
  return offered;
}

std::optional<std::int32_t> X11Desktop::ownerProcessIdentifier() {
  std::lock_guard lock(state_->callMutex);
  const Window owner = XGetSelectionOwner(state_->call, state_->selection.clipboard);
  if (owner == None) return std::nullopt;
  const std::int32_t pid = state_->windowPid(state_->call, owner);
  if (pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::int32_t> X11Desktop::clipboardManagerProcessIdentifier() {
  std::lock_guard lock(state_->callMutex);
  const Window owner =
      XGetSelectionOwner(state_->call, XInternAtom(state_->call, "CLIPBOARD_MANAGER", False));
  if (owner == None) return std::nullopt;
  const std::int32_t pid = state_->windowPid(state_->call, owner);
  if (pid <= 0) return std::nullopt;
  return pid;
}

bool X11Desktop::ownerVanishedAfter(std::int64_t generation) {
  std::lock_guard lock(state_->clipboardMutex);
  return state_->vanishedAfter == generation && state_->changeCount.load() == generation + 1;
}

std::optional<PasteboardWrite> X11Desktop::writeOf(std::int64_t generation) {
  std::lock_guard lock(state_->clipboardMutex);
  auto found = state_->writes.find(generation);
  if (found == state_->writes.end()) return std::nullopt;
  return found->second;
}

std::int64_t X11Desktop::prepareForNewContents(bool /*currentHostOnly: X11 has no other devices*/) {
  // Nothing is cleared here: the new owner replaces the current one in one step when it is written.
  std::lock_guard lock(state_->clipboardMutex);
  const std::int64_t count = ++state_->changeCount;
  state_->vanishedAfter.reset();
  state_->preparedCount = count;
  state_->noteWriteLocked(count, PasteboardWrite{state_->ownPid, true, false, Clock::now()});
  return count;
}

bool X11Desktop::writeItems(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(state_->clipboardMutex);
  if (!state_->preparedCount || *state_->preparedCount != state_->changeCount.load()) return false;
  state_->preparedCount.reset();
  // A server of ours replaced by another finishes the transfers it began, then ends.
  auto retire = [&](std::unique_ptr<SelectionServer> server) {
    std::erase_if(state_->retiring, [](const auto& old) { return old->hasEnded(); });
    if (server) state_->retiring.push_back(std::move(server));
  };
  if (items.empty()) {
    std::lock_guard callLock(state_->callMutex);
    Display* call = state_->call;
    if (XGetSelectionOwner(call, state_->selection.clipboard) != None) {
      ++state_->pendingClears;
      XSetSelectionOwner(call, state_->selection.clipboard, None, CurrentTime);
      XSync(call, False);
    }
    retire(std::move(state_->server));
    return true;
  }
  // One selection holds one item: the representations of every item, the first of a type winning.
  // Plain text that was converted from an older name the content names itself is not offered: that
  // name comes back as its owner served it, and no other is rebuilt from the conversion (a STRING
  // holding UTF-8 bytes, read as Latin-1 and offered again as UTF8_STRING, was encoded once more at
  // every capture beside a manager keeping text alone).
  const auto names = [&items](std::string_view target) {
    return std::ranges::any_of(items, [target](const PasteboardItem& item) {
      return std::ranges::any_of(item, [target](const auto& other) { return other.type == target; });
    });
  };
  SelectionServer::Content content;
  for (const auto& item : items)
    for (const auto& representation : item) {
      const bool converted = representation.type == plainTextType &&
                             (representation.encoding == "STRING" || representation.encoding == "TEXT" ||
                              representation.encoding == "text/plain");
      if (converted && names(representation.encoding)) continue;
      content.push_back({representation.type, representation.data, representation.encoding});
    }
  State* state = state_.get();
  auto server =
      SelectionServer::start(state_->displayName, std::move(content), [state](Window window, Time ownedAt) {
        state->ownOwnerships.emplace_back(window, ownedAt);
        if (state->ownOwnerships.size() > 16) state->ownOwnerships.pop_front();
      });
  if (!server) return false;
  // The previous server of ours lost the selection to the new one and ends.
  retire(std::exchange(state_->server, std::move(server)));
  return true;
}

// --- Workspace ------------------------------------------------------------------------------------

std::int32_t X11Desktop::ownProcessIdentifier() {
  return state_->ownPid;
}

std::optional<std::int32_t> X11Desktop::activeProcessIdentifier() {
  std::int32_t pid = 0;
  {
    std::lock_guard lock(state_->callMutex);
    pid = state_->windowPid(state_->call, state_->activeWindow(state_->call));
  }
  // During a switch the window manager names no window for a moment: the last known one stands.
  if (pid <= 0) pid = state_->activePid.load();
  if (pid <= 0) return std::nullopt;
  return pid;
}

RunningApplicationRef X11Desktop::frontmostApplication() {
  auto pid = activeProcessIdentifier();
  if (!pid) return nullptr;
  return ProcessApplication::find(*pid);
}

RunningApplicationRef X11Desktop::runningApplication(std::int32_t processIdentifier) {
  return ProcessApplication::find(processIdentifier);
}

bool X11Desktop::isOwnApplicationActive() {
  return activeProcessIdentifier() == state_->ownPid;
}

void X11Desktop::yieldActivation(const RunningApplicationRef&) {
  // X11 window managers have no activation hand-over: the activation request alone counts.
}

bool X11Desktop::activate(const RunningApplicationRef& application) {
  if (!application || application->isTerminated()) return false;
  return activateProcess(application->processIdentifier());
}

bool X11Desktop::activateProcess(std::int32_t processIdentifier, const std::string& title) {
  std::lock_guard lock(state_->callMutex);
  Display* call = state_->call;
  auto windows = cardinalProperty(call, state_->root, state_->netClientListStacking, XA_WINDOW);
  if (windows.empty()) windows = cardinalProperty(call, state_->root, state_->netClientList, XA_WINDOW);
  Window chosen = None;
  // From the top of the stack down: the window with the title, else the topmost of the process.
  for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
    if (state_->windowPid(call, *window) != processIdentifier) continue;
    if (chosen == None) chosen = *window;
    if (title.empty()) break;
    auto name = utf8Property(call, *window, state_->netWmName, state_->utf8String);
    if (name && *name == title) {
      chosen = *window;
      break;
    }
  }
  if (chosen == None) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = chosen;
  event.xclient.message_type = state_->netActiveWindow;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // as a pager: window managers honour it without focus-stealing checks
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(call, state_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(call);
  return true;
}

PlatformRegistration X11Desktop::observeActivations(std::function<void(RunningApplicationRef)> handler) {
  std::lock_guard lock(state_->observersMutex);
  const std::uint64_t id = state_->nextId++;
  state_->activationObservers[id] =
      std::make_shared<std::function<void(RunningApplicationRef)>>(std::move(handler));
  std::weak_ptr<State> weak = state_;
  return PlatformRegistration([weak, id] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->observersMutex);
      state->activationObservers.erase(id);
    }
  });
}

PlatformRegistration X11Desktop::observeTermination(const RunningApplicationRef& application,
                                                    std::function<void()> handler) {
  auto process = std::dynamic_pointer_cast<const ProcessApplication>(application);
  if (!process && application) process = ProcessApplication::find(application->processIdentifier());
  return state_->terminations.watch(process, std::move(handler));
}

void X11Desktop::openAccessibilitySettings(std::function<void()> done) {
  std::function<void()> handler;
  {
    std::lock_guard lock(state_->observersMutex);
    handler = state_->settingsHandler;
  }
  // The switch belongs to another program on the session bus, which may not answer before its
  // time-out: the caller (the interface, on the main thread) never waits for it. The worker holds
  // copies only, nothing of this desktop.
  WorkerPool::shared().submit(
      [handler = std::move(handler), done = std::move(done), main = state_->main]() mutable {
        if (handler) handler();
        if (done) main.post(std::move(done));
      });
}

void X11Desktop::setAccessibilitySettingsHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->observersMutex);
  state_->settingsHandler = std::move(handler);
}

// --- Screens --------------------------------------------------------------------------------------

std::vector<Screen> X11Desktop::screens() {
  std::lock_guard lock(state_->callMutex);
  Display* call = state_->call;
  std::optional<Rect> workarea;
  auto desktop = cardinalProperty(call, state_->root, state_->netCurrentDesktop, XA_CARDINAL);
  auto areas = cardinalProperty(call, state_->root, state_->netWorkarea, XA_CARDINAL);
  const std::size_t index = desktop.empty() ? 0 : desktop[0];
  if (areas.size() >= 4 * (index + 1))
    workarea = Rect{static_cast<double>(areas[4 * index]), static_cast<double>(areas[4 * index + 1]),
                    static_cast<double>(areas[4 * index + 2]), static_cast<double>(areas[4 * index + 3])};
  auto visible = [&](const Rect& frame) {
    if (!workarea) return frame;
    const double x = std::max(frame.minX(), workarea->minX());
    const double y = std::max(frame.minY(), workarea->minY());
    const double right = std::min(frame.maxX(), workarea->maxX());
    const double bottom = std::min(frame.maxY(), workarea->maxY());
    if (right <= x || bottom <= y) return frame;
    return Rect{x, y, right - x, bottom - y};
  };
  std::vector<Screen> result;
  int count = 0;
  if (XRRMonitorInfo* monitors = XRRGetMonitors(call, state_->root, True, &count)) {
    for (int i = 0; i < count; ++i) {
      Rect frame{static_cast<double>(monitors[i].x), static_cast<double>(monitors[i].y),
                 static_cast<double>(monitors[i].width), static_cast<double>(monitors[i].height)};
      result.push_back({frame, visible(frame)});
    }
    XRRFreeMonitors(monitors);
  }
  if (result.empty()) {
    Rect frame{0, 0, static_cast<double>(DisplayWidth(call, DefaultScreen(call))),
               static_cast<double>(DisplayHeight(call, DefaultScreen(call)))};
    result.push_back({frame, visible(frame)});
  }
  return result;
}

PlatformRegistration X11Desktop::observeMenuTracking(std::function<void(bool began)> handler) {
  std::lock_guard lock(state_->observersMutex);
  const std::uint64_t id = state_->nextId++;
  state_->menuObservers[id] = std::make_shared<std::function<void(bool)>>(std::move(handler));
  std::weak_ptr<State> weak = state_;
  return PlatformRegistration([weak, id] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->observersMutex);
      state->menuObservers.erase(id);
    }
  });
}

void X11Desktop::notifyMenuTracking(bool began) {
  // Stamped here, as the menu opens or closes (the observers below hear of it later): from the
  // whole millisecond before it opened, as a monitor's start, to the moment it closed.
  if (began)
    state_->menuOpenedAt = State::monitorStart();
  else
    state_->menuClosedAt = State::now();
  std::vector<std::weak_ptr<std::function<void(bool)>>> handlers;
  {
    std::lock_guard lock(state_->observersMutex);
    for (auto& [id, handler] : state_->menuObservers) handlers.push_back(handler);
  }
  state_->main.post([handlers = std::move(handlers), began] {
    for (auto& weak : handlers)
      if (auto live = weak.lock()) (*live)(began);
  });
}

}  // namespace glossweave::linux_desktop
