#include "platform/linux/atspi_accessibility.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/thread_handover.h"
#include "platform/linux/linux_desktop_preferences.h"
#include "platform/linux/x11_desktop.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

namespace glossweave::linux_desktop {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultTimeoutMilliseconds = 800;  // libatspi's own default
// The search for a focused element or a menu bar visits at most this many elements.
constexpr int kSearchLimit = 400;
// The caller waits this much longer than the element's time-out for the AT-SPI thread.
constexpr auto kQueueMargin = 500ms;

// Elements no handle names any more are released once more than this many are kept.
constexpr std::size_t kKeptElements = 512;

constexpr std::string_view kApplicationPath = "/org/a11y/atspi/accessible/root";

// The menu-item modifier bits reported for a shortcut: Ctrl, the shortcut modifier, alone is 0; each
// other modifier adds its bit, and a shortcut without Ctrl adds kMenuWithoutCtrl.
constexpr std::int64_t kMenuShift = 1, kMenuAlt = 2, kMenuSuper = 4, kMenuWithoutCtrl = 8;

struct AtspiElement final : AXElementHandle {
  std::string key;              // bus name and path; for an application not yet found, empty
  std::shared_ptr<void> token;  // keeps the element's entry on the AT-SPI thread
  std::int32_t pid = 0;
  bool application = false;
  std::atomic<int> timeoutMilliseconds{kDefaultTimeoutMilliseconds};
};

struct Registration {
  std::string key;  // empty: the application (every element of the process)
  std::string notification;
};

struct AtspiObserverHandle final : AXObserverHandle {
  std::int32_t pid = 0;
  AXObserverCallback callback;
  std::mutex mutex;
  ExecutorRef executor;
  std::shared_ptr<std::atomic<bool>> scheduled = std::make_shared<std::atomic<bool>>(false);
  std::vector<Registration> registrations;
};

AXError errorOf(const GError* error) {
  if (error == nullptr) return AXError::failure;
  const std::string message = error->message != nullptr ? error->message : "";
  if ((error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) ||
      message.find("NoReply") != std::string::npos || message.find("Timeout") != std::string::npos ||
      message.find("timed out") != std::string::npos ||
      message.find("did not receive a reply") != std::string::npos)
    return AXError::cannotComplete;
  if (message.find("UnknownObject") != std::string::npos ||
      message.find("ServiceUnknown") != std::string::npos ||
      message.find("was not provided") != std::string::npos ||
      message.find("Disconnected") != std::string::npos)
    return AXError::invalidUIElement;
  return AXError::failure;
}

// Takes ownership of a GError and answers its code.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  GError** operator&() { return &error; }
  explicit operator bool() const { return error != nullptr; }
  AXError code() const { return errorOf(error); }
};

template <typename T>
struct GObjectRef {
  T* object = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* taken) : object(taken) {}
  GObjectRef(GObjectRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~GObjectRef() {
    if (object != nullptr) g_object_unref(object);
  }
  T* get() const { return object; }
  explicit operator bool() const { return object != nullptr; }
};

struct Shortcut {
  std::string character;
  std::int64_t modifiers = 0;
};

// Reads a key binding as toolkits write it: "Ctrl+C" (Qt), "<Control>c" (GTK), or AT-SPI's
// "mnemonic;path;shortcut" triple, of which the last part is the shortcut.
std::optional<Shortcut> parseKeyBinding(std::string_view binding) {
  std::string_view shortcut;
  for (std::size_t start = 0; start <= binding.size();) {
    const std::size_t end = std::min(binding.find(';', start), binding.size());
    if (end > start) shortcut = binding.substr(start, end - start);
    start = end + 1;
  }
  if (shortcut.empty()) return std::nullopt;
  std::vector<std::string> modifiers;
  std::string key;
  std::string_view rest = shortcut;
  while (!rest.empty() && rest.front() == '<') {
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    modifiers.emplace_back(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  }
  // "Ctrl+Shift+C"; a last "+" is the plus key itself.
  while (rest.size() > 1) {
    const std::size_t plus = rest.find('+');
    if (plus == std::string_view::npos || plus + 1 >= rest.size()) break;
    modifiers.emplace_back(rest.substr(0, plus));
    rest.remove_prefix(plus + 1);
  }
  key = std::string(rest);
  if (key.empty()) return std::nullopt;
  bool command = false;
  std::int64_t bits = 0;
  for (const auto& modifier : modifiers) {
    const std::string name = ascii::lowercased(modifier);
    if (name == "ctrl" || name == "control" || name == "primary")
      command = true;
    else if (name == "shift")
      bits |= kMenuShift;
    else if (name == "alt" || name == "mod1" || name == "meta")
      bits |= kMenuAlt;
    else if (name == "super" || name == "mod4")
      bits |= kMenuSuper;
  }
  if (!command) bits |= kMenuWithoutCtrl;
  return Shortcut{key, bits};
}

bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

}  // namespace

struct AtspiAccessibility::Core : std::enable_shared_from_this<Core> {
  explicit Core(X11Desktop& x11) : desktop(x11) {}

  X11Desktop& desktop;
  GMainContext* context = nullptr;
  std::atomic<bool> quitting{false};
  // AT-SPI's switch; its questions after the first are asked on the AT-SPI thread.
  AssistiveTechnologiesSwitch assistiveSwitch{[this](std::function<void()> job) {
    auto* handed = new std::function<void()>(std::move(job));
    handOverRelease(handed);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          handOverAcquire(data);
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        handed,
        [](gpointer data) {
          handOverAcquire(data);
          delete static_cast<std::function<void()>*>(data);
        });
  }};
  std::thread thread;
  std::thread::id threadId;
  bool started = false;
  // Whether the AT-SPI thread took GLib's default context for its own (see start()); a conflict is
  // another loop of the process running it, which keeps accessibility off.
  bool ownsDefaultContext = false;
  bool contextConflict = false;
  // The accessibility bus libatspi talks on (referenced here), and whether it is still connected.
  // Once it is lost nothing calls libatspi again: its calls without a bus end in libdbus
  // assertions (an abort), and a bus that comes back is another bus with none of our state.
  DBusConnection* bus = nullptr;
  std::atomic<bool> busLost{false};

  // Touched on the AT-SPI thread only.
  // Elements that handles name, referenced, by key. An entry lives while a handle holds its token
  // (or while it is an application's last focused element); the rest is swept now and then.
  struct Entry {
    AtspiAccessible* accessible = nullptr;
    std::weak_ptr<void> token;
  };
  std::map<std::string, Entry> elements;
  std::size_t handlesMade = 0;
  std::map<std::string, std::int32_t> busPids;
  std::map<std::int32_t, std::string> focusedByPid;
  // A focused element and its window, learned when its focus arrived (no window when the walk up failed
  // then). Kept as a pair: the walk up waits on the bus, and a later focus event may be handled meanwhile.
  std::map<std::int32_t, std::pair<std::string, std::string>> focusedWindowByPid;
  std::vector<std::pair<AtspiEventListener*, const char*>> listeners;

  std::mutex observersMutex;
  std::vector<std::weak_ptr<AtspiObserverHandle>> observers;

  ~Core() {
    if (bus != nullptr) dbus_connection_unref(bus);
    if (context != nullptr) g_main_context_unref(context);
  }

  // --- the AT-SPI thread ----------------------------------------------------------------------

  // libatspi serves its connections on GLib's default main context: the bus, and the connection it
  // opens to each application that offers one (GTK's bridge does), which it attaches to the default
  // context whatever context it was given. Two threads reading one connection lose answers (a
  // question then waits out its whole time-out) and run libatspi's reply handlers side by side. So
  // the AT-SPI thread owns the default context for its whole life and is the only thread that runs
  // it; the interface loop runs without it. Owning it is checked before libatspi is first called:
  // where another loop of the process runs it (`otherLoop` names one, or another thread owns it),
  // this is said once and accessibility stays off, without a single libatspi call.
  bool start(const std::optional<std::string>& otherLoop) {
    context = g_main_context_ref(g_main_context_default());
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    bool ok = false;
    thread = std::thread([&, this] {
      threadId = std::this_thread::get_id();
      const bool owner = !otherLoop && g_main_context_acquire(context);
      if (!owner) {
        std::lock_guard lock(mutex);
        done = true;
        ready.notify_all();
        return;
      }
      // 0 (or 1: already done in this process) with a connected bus; 2 when the bus cannot be
      // reached, which leaves libatspi without a connection that any later call could use.
      const int status = atspi_init();
      DBusConnection* connection = status <= 1 ? atspi_get_a11y_bus() : nullptr;
      const bool initialised = connection != nullptr && dbus_connection_get_is_connected(connection);
      if (initialised) {
        bus = dbus_connection_ref(connection);
        atspi_set_main_context(context);
        listen();
      } else {
        std::fprintf(stderr,
                     "glossweave: the accessibility bus cannot be reached; reading selections through "
                     "accessibility is off\n");
      }
      {
        // Told under the lock: the waiter's variable lives on its stack, and the waiter may return
        // (and the variable go) as soon as the lock is free.
        std::lock_guard lock(mutex);
        ownsDefaultContext = true;
        ok = initialised;
        done = true;
        ready.notify_all();
      }
      // The session bus connection for AT-SPI's switch is made here, once the caller of start()
      // went on: start-up does not wait for it.
      if (initialised) {
        assistiveSwitch.connect();
        // The first answer, so that later callers find one to use without waiting.
        if (!assistiveSwitch.answered()) assistiveSwitch.ask();
      }
      // A flag rather than g_main_loop_quit(): a quit made before the loop ran would be lost.
      // The loop also wakes when the bus hangs up, so a lost bus is noticed (and said) at once. It
      // runs without a bus too: this thread is the default context's one loop.
      while (!quitting.load()) {
        g_main_context_iteration(context, TRUE);
        if (initialised) (void)usable();
      }
      // Teardown on the thread that used libatspi. Without a bus, deregistering would call it.
      const bool connected = usable();
      for (auto& [listener, type] : listeners) {
        if (connected) atspi_event_listener_deregister(listener, type, nullptr);
        g_object_unref(listener);
      }
      listeners.clear();
      for (auto& [key, entry] : elements) g_object_unref(entry.accessible);
      elements.clear();
      g_main_context_release(context);
    });
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return done; });
    // The check from the other side: owned by the AT-SPI thread, the context cannot be taken here.
    if (ownsDefaultContext && g_main_context_acquire(context)) {
      g_main_context_release(context);
      ownsDefaultContext = false;
    }
    if (!ownsDefaultContext) {
      contextConflict = true;
      std::fprintf(stderr,
                   "glossweave: GLib's default main context is run by %s, not by the accessibility "
                   "thread alone; reading selections through accessibility is off\n",
                   otherLoop ? otherLoop->c_str() : "another thread");
    }
    started = ok && ownsDefaultContext;
    return started;
  }

  // Whether libatspi may still be called: the bus it was started on is still connected. The first
  // time it is not, the loss is said once and accessibility stays off for the rest of the run.
  bool usable() {
    if (bus == nullptr || busLost.load()) return false;
    if (dbus_connection_get_is_connected(bus)) return true;
    if (!busLost.exchange(true))
      std::fprintf(stderr,
                   "glossweave: the accessibility bus went away; reading selections through "
                   "accessibility is off\n");
    return false;
  }

  void stop() {
    quitting = true;
    if (!thread.joinable()) return;
    g_main_context_wakeup(context);
    thread.join();
  }

  // Runs `work` on the AT-SPI thread and waits for its answer at most `timeout` (plus a margin
  // for calls queued before it); empty when the answer did not come in time, or when the bus is
  // gone (then `work` does not run).
  template <typename Work>
  auto run(std::chrono::milliseconds timeout, Work work) -> std::optional<decltype(work())> {
    using Result = decltype(work());
    if (!started || busLost.load() || quitting.load()) return std::nullopt;
    if (std::this_thread::get_id() == threadId) {
      if (!usable()) return std::nullopt;
      return work();
    }
    struct Pending {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      std::optional<Result> result;
    };
    auto pending = std::make_shared<Pending>();
    // Made here and run on the AT-SPI thread through GLib's queue, whose locking the thread
    // sanitizer cannot see: the hand-over is marked for it.
    auto* job = new std::function<void()>([this, pending, work = std::move(work)]() mutable {
      std::optional<Result> result;
      if (usable()) result.emplace(work());
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->finished = true;
      pending->done.notify_all();
    });
    handOverRelease(job);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          handOverAcquire(data);
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer data) {
          handOverAcquire(data);
          delete static_cast<std::function<void()>*>(data);
        });
    std::unique_lock lock(pending->mutex);
    pending->done.wait_for(lock, timeout + kQueueMargin, [&] { return pending->finished; });
    return std::move(pending->result);
  }

  // An element's identity; empty for no element (a lookup that failed) or one without an address.
  static std::string keyOf(AtspiAccessible* accessible) {
    if (accessible == nullptr) return {};
    auto* object = reinterpret_cast<AtspiObject*>(accessible);
    if (object->app == nullptr || object->app->bus_name == nullptr || object->path == nullptr) return {};
    return std::string(object->app->bus_name) + ":" + object->path;
  }
  static std::string busOf(AtspiAccessible* accessible) {
    if (accessible == nullptr) return {};
    auto* object = reinterpret_cast<AtspiObject*>(accessible);
    return object->app != nullptr && object->app->bus_name != nullptr ? object->app->bus_name : "";
  }

  std::int32_t pidOf(AtspiAccessible* accessible) {
    const std::string bus = busOf(accessible);
    if (bus.empty()) return 0;
    if (auto found = busPids.find(bus); found != busPids.end()) return found->second;
    ErrorSlot error;
    const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(accessible, &error));
    if (error || pid <= 0) return 0;
    busPids[bus] = pid;
    return pid;
  }

  // A handle for an element (the handle's key keeps the element referenced here).
  std::shared_ptr<AtspiElement> handle(AtspiAccessible* accessible) {
    if (accessible == nullptr) return nullptr;
    auto element = std::make_shared<AtspiElement>();
    element->key = keyOf(accessible);
    element->pid = pidOf(accessible);
    if (element->key.empty()) return nullptr;
    Entry& entry = elements[element->key];
    if (entry.accessible == nullptr)
      entry.accessible = static_cast<AtspiAccessible*>(g_object_ref(accessible));
    auto token = entry.token.lock();
    if (!token) {
      token = std::make_shared<int>(0);
      entry.token = token;
    }
    element->token = std::move(token);
    if (++handlesMade % 64 == 0 && elements.size() > kKeptElements) sweep();
    return element;
  }

  void sweep() {
    std::erase_if(elements, [&](auto& item) {
      auto& [key, entry] = item;
      if (!entry.token.expired()) return false;
      for (auto& [pid, focused] : focusedByPid)
        if (focused == key) return false;
      g_object_unref(entry.accessible);
      return true;
    });
  }

  GObjectRef<AtspiAccessible> findApplication(std::int32_t pid) {
    // 0 is what an unanswered process question gives: it names no application.
    if (pid <= 0) return {};
    GObjectRef<AtspiAccessible> desktopRoot(atspi_get_desktop(0));
    if (!desktopRoot) return {};
    ErrorSlot error;
    const int count = atspi_accessible_get_child_count(desktopRoot.get(), &error);
    for (int index = 0; index < count; ++index) {
      ErrorSlot childError;
      GObjectRef<AtspiAccessible> child(
          atspi_accessible_get_child_at_index(desktopRoot.get(), index, &childError));
      if (child && pidOf(child.get()) == pid) return child;
    }
    return {};
  }

  // The element behind a handle, referenced; the application is looked up by its process.
  std::expected<GObjectRef<AtspiAccessible>, AXError> resolve(const AtspiElement& element) {
    atspi_set_timeout(element.timeoutMilliseconds.load(), element.timeoutMilliseconds.load());
    if (element.application) {
      auto application = findApplication(element.pid);
      // Like an application that does not answer: it may register a moment later.
      if (!application) return std::unexpected(AXError::cannotComplete);
      return application;
    }
    auto found = elements.find(element.key);
    if (found == elements.end()) return std::unexpected(AXError::invalidUIElement);
    return GObjectRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(found->second.accessible)));
  }

  // A fresh state set: the client-side cache may hold states of before the last change.
  std::optional<GObjectRef<AtspiStateSet>> states(AtspiAccessible* accessible) {
    atspi_accessible_clear_cache(accessible);
    GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(accessible));
    if (!set) return std::nullopt;
    return set;
  }
  bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    auto set = states(accessible);
    return set && atspi_state_set_contains(set->get(), state);
  }

  std::expected<AtspiRole, AXError> role(AtspiAccessible* accessible) {
    ErrorSlot error;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    if (error) return std::unexpected(error.code());
    return role;
  }

  GObjectRef<AtspiAccessible> parent(AtspiAccessible* accessible) {
    ErrorSlot error;
    return GObjectRef<AtspiAccessible>(atspi_accessible_get_parent(accessible, &error));
  }

  // A top-level element: a child of its application (Qt's windows have the role "filler").
  bool isTopLevel(AtspiAccessible* accessible) {
    auto above = parent(accessible);
    if (!above) return false;
    auto aboveRole = role(above.get());
    return aboveRole && *aboveRole == ATSPI_ROLE_APPLICATION;
  }

  std::vector<GObjectRef<AtspiAccessible>> children(AtspiAccessible* accessible, int limit = 1000) {
    std::vector<GObjectRef<AtspiAccessible>> result;
    ErrorSlot error;
    const int count = std::min(atspi_accessible_get_child_count(accessible, &error), limit);
    for (int index = 0; index < count; ++index) {
      ErrorSlot childError;
      GObjectRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(accessible, index, &childError));
      if (child) result.push_back(std::move(child));
    }
    return result;
  }

  std::string roleName(AtspiAccessible* accessible, AtspiRole role) {
    switch (role) {
      case ATSPI_ROLE_PASSWORD_TEXT:
        return "AXTextField";
      case ATSPI_ROLE_TEXT:
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_SPIN_BUTTON:
        return hasState(accessible, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
      case ATSPI_ROLE_PARAGRAPH:
        return hasState(accessible, ATSPI_STATE_EDITABLE) ? "AXTextArea" : "AXStaticText";
      case ATSPI_ROLE_COMBO_BOX:
        return "AXComboBox";
      case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_DOCUMENT_FRAME:
      case ATSPI_ROLE_DOCUMENT_TEXT:
        return "AXWebArea";
      case ATSPI_ROLE_LABEL:
      case ATSPI_ROLE_STATIC:
      case ATSPI_ROLE_HEADING:
      case ATSPI_ROLE_CAPTION:
        return "AXStaticText";
      case ATSPI_ROLE_APPLICATION:
        return "AXApplication";
      case ATSPI_ROLE_MENU_BAR:
        return "AXMenuBar";
      case ATSPI_ROLE_MENU:
        return "AXMenu";
      case ATSPI_ROLE_MENU_ITEM:
      case ATSPI_ROLE_CHECK_MENU_ITEM:
      case ATSPI_ROLE_RADIO_MENU_ITEM:
        return "AXMenuItem";
      case ATSPI_ROLE_PUSH_BUTTON:
        return "AXButton";
      case ATSPI_ROLE_TERMINAL:
        return "AXTerminal";
      default:
        break;
    }
    if (isWindowRole(role) || isTopLevel(accessible)) return "AXWindow";
    return "AXGroup";
  }

  // The top-level windows of an application, the active one first.
  std::vector<GObjectRef<AtspiAccessible>> windows(AtspiAccessible* application, bool activeOnly) {
    std::vector<GObjectRef<AtspiAccessible>> all = children(application, 64);
    std::vector<GObjectRef<AtspiAccessible>> active, rest;
    for (auto& window : all) {
      if (hasState(window.get(), ATSPI_STATE_ACTIVE))
        active.push_back(std::move(window));
      else if (!activeOnly && hasState(window.get(), ATSPI_STATE_SHOWING))
        rest.push_back(std::move(window));
    }
    for (auto& window : rest) active.push_back(std::move(window));
    return active;
  }

  // Breadth first, at most kSearchLimit elements, for the first that `match` accepts.
  template <typename Match>
  GObjectRef<AtspiAccessible> search(std::vector<GObjectRef<AtspiAccessible>> roots, int depthLimit,
                                     Match match) {
    std::deque<std::pair<GObjectRef<AtspiAccessible>, int>> queue;
    for (auto& root : roots) queue.emplace_back(std::move(root), 0);
    int visited = 0;
    while (!queue.empty() && visited++ < kSearchLimit) {
      auto [element, depth] = std::move(queue.front());
      queue.pop_front();
      if (match(element.get())) return std::move(element);
      if (depth >= depthLimit) continue;
      for (auto& child : children(element.get(), 200)) queue.emplace_back(std::move(child), depth + 1);
    }
    return {};
  }

  GObjectRef<AtspiAccessible> focusedIn(AtspiAccessible* application, AtspiAccessible* withinWindow) {
    const std::int32_t pid = pidOf(application);
    // The last element a focus event named, while it still has the focus.
    if (auto tracked = focusedByPid.find(pid); tracked != focusedByPid.end()) {
      if (auto found = elements.find(tracked->second); found != elements.end()) {
        AtspiAccessible* candidate = found->second.accessible;
        // Its window is asked only when one is named; a window that cannot be found (a parent or
        // role question that failed or timed out, a tree deeper than the walk) is not that window,
        // and the search below decides.
        if (hasState(candidate, ATSPI_STATE_FOCUSED) &&
            (withinWindow == nullptr || learnedWindowIs(pid, tracked->second, withinWindow) ||
             sameKey(windowOf(candidate).get(), withinWindow)))
          return GObjectRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(candidate)));
      }
    }
    std::vector<GObjectRef<AtspiAccessible>> roots;
    if (withinWindow != nullptr)
      roots.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(withinWindow)));
    else
      roots = windows(application, true);
    return search(std::move(roots), 32,
                  [&](AtspiAccessible* candidate) { return hasState(candidate, ATSPI_STATE_FOCUSED); });
  }

  // Whether the window learned with the application's last focus event is `window`. It answers without
  // walking up from the focused element, which an application busy with a large selection can leave
  // unanswered past the messaging time-out; the search through the whole window then costs a second.
  bool learnedWindowIs(std::int32_t pid, const std::string& focusedKey, AtspiAccessible* window) {
    auto learned = focusedWindowByPid.find(pid);
    if (learned == focusedWindowByPid.end()) return false;
    const auto& [elementKey, windowKey] = learned->second;
    return elementKey == focusedKey && !windowKey.empty() && windowKey == keyOf(window);
  }

  // Whether two elements have the same identity; an absent element or one without an identity is
  // the same as nothing.
  static bool sameKey(AtspiAccessible* a, AtspiAccessible* b) {
    const std::string first = keyOf(a);
    return !first.empty() && first == keyOf(b);
  }

  // The top-level element holding `accessible`, or nothing when the walk up cannot reach the
  // application (a failed question, or more than 64 levels).
  GObjectRef<AtspiAccessible> windowOf(AtspiAccessible* accessible) {
    if (accessible == nullptr) return {};
    GObjectRef<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
    for (int depth = 0; depth < 64; ++depth) {
      auto above = parent(current.get());
      if (!above) return {};
      auto aboveRole = role(above.get());
      if (!aboveRole) return {};
      if (*aboveRole == ATSPI_ROLE_APPLICATION) return current;
      current = std::move(above);
    }
    return {};
  }

  std::optional<Shortcut> shortcut(AtspiAccessible* accessible) {
    GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(accessible));
    if (!action) return std::nullopt;
    ErrorSlot error;
    const int count = atspi_action_get_n_actions(action.get(), &error);
    for (int index = 0; index < count; ++index) {
      ErrorSlot bindingError;
      gchar* binding = atspi_action_get_key_binding(action.get(), index, &bindingError);
      if (binding == nullptr) continue;
      auto parsed = parseKeyBinding(binding);
      g_free(binding);
      if (parsed) return parsed;
    }
    return std::nullopt;
  }

  std::vector<AXRange> selectedRanges(AtspiText* text, AXError& failure) {
    std::vector<AXRange> ranges;
    ErrorSlot error;
    const int count = atspi_text_get_n_selections(text, &error);
    if (error) {
      failure = error.code();
      return ranges;
    }
    for (int index = 0; index < count; ++index) {
      ErrorSlot rangeError;
      AtspiRange* range = atspi_text_get_selection(text, index, &rangeError);
      if (range == nullptr) continue;
      const auto start = std::min(range->start_offset, range->end_offset);
      const auto end = std::max(range->start_offset, range->end_offset);
      if (end > start) ranges.push_back(AXRange{start, end - start});
      g_free(range);
    }
    if (ranges.empty()) {
      // No selection: the insertion point, as an empty range.
      ErrorSlot caretError;
      const int caret = atspi_text_get_caret_offset(text, &caretError);
      ranges.push_back(AXRange{std::max(caret, 0), 0});
    }
    failure = AXError::success;
    return ranges;
  }

  AXResult<AXValue> element(AtspiAccessible* accessible) {
    auto made = handle(accessible);
    if (!made) return std::unexpected(AXError::noValue);
    return AXValue(AXElement(std::move(made)));
  }

  AXResult<AXValue> copy(const AtspiElement& handleRef, AXAttribute attribute) {
    auto resolved = resolve(handleRef);
    if (!resolved) return std::unexpected(resolved.error());
    AtspiAccessible* accessible = resolved->get();
    auto elementRole = role(accessible);
    if (!elementRole) return std::unexpected(elementRole.error());
    const bool isApplication = *elementRole == ATSPI_ROLE_APPLICATION;
    const bool isPassword = *elementRole == ATSPI_ROLE_PASSWORD_TEXT;

    switch (attribute) {
      case AXAttribute::role:
        return AXValue(roleName(accessible, *elementRole));
      case AXAttribute::subrole:
        if (isPassword) return AXValue("AXSecureTextField");
        return std::unexpected(AXError::noValue);
      case AXAttribute::value:
      case AXAttribute::selectedText: {
        // A password field's text is never read.
        if (isPassword) return std::unexpected(AXError::noValue);
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) return std::unexpected(AXError::attributeUnsupported);
        ErrorSlot error;
        int start = 0, end = 0;
        if (attribute == AXAttribute::value) {
          end = atspi_text_get_character_count(text.get(), &error);
        } else {
          AXError failure = AXError::success;
          auto ranges = selectedRanges(text.get(), failure);
          if (failure != AXError::success) return std::unexpected(failure);
          start = static_cast<int>(ranges.front().location);
          end = static_cast<int>(ranges.front().location + ranges.front().length);
        }
        if (error) return std::unexpected(error.code());
        if (end <= start) return AXValue(std::string());
        ErrorSlot textError;
        gchar* content = atspi_text_get_text(text.get(), start, end, &textError);
        if (textError || content == nullptr) return std::unexpected(textError.code());
        std::string result = content;
        g_free(content);
        return AXValue(std::move(result));
      }
      case AXAttribute::selectedTextRange:
      case AXAttribute::selectedTextRanges: {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) return std::unexpected(AXError::attributeUnsupported);
        AXError failure = AXError::success;
        auto ranges = selectedRanges(text.get(), failure);
        if (failure != AXError::success) return std::unexpected(failure);
        if (attribute == AXAttribute::selectedTextRange) return AXValue(ranges.front());
        AXArray array;
        for (const auto& range : ranges) array.emplace_back(range);
        return AXValue(std::move(array));
      }
      case AXAttribute::focusedUIElement: {
        GObjectRef<AtspiAccessible> focused;
        if (isApplication) {
          focused = focusedIn(accessible, nullptr);
        } else {
          auto application = findApplication(pidOf(accessible));
          if (!application) return std::unexpected(AXError::cannotComplete);
          focused = focusedIn(application.get(), accessible);
        }
        if (!focused) return std::unexpected(AXError::noValue);
        return element(focused.get());
      }
      case AXAttribute::focusedWindow:
      case AXAttribute::mainWindow: {
        if (!isApplication) return std::unexpected(AXError::attributeUnsupported);
        auto found = windows(accessible, attribute == AXAttribute::focusedWindow);
        if (found.empty()) return std::unexpected(AXError::noValue);
        return element(found.front().get());
      }
      case AXAttribute::window: {
        if (isApplication) return std::unexpected(AXError::attributeUnsupported);
        auto window = windowOf(accessible);
        if (!window) return std::unexpected(AXError::noValue);
        return element(window.get());
      }
      case AXAttribute::main:
        return AXValue(hasState(accessible, ATSPI_STATE_ACTIVE));
      case AXAttribute::frontmost: {
        if (!isApplication) return std::unexpected(AXError::attributeUnsupported);
        return AXValue(desktop.activeProcessIdentifier() == pidOf(accessible));
      }
      case AXAttribute::manualAccessibility:
        if (!isApplication) return std::unexpected(AXError::attributeUnsupported);
        return AXValue(assistiveSwitch.ask());
      case AXAttribute::menuBar: {
        if (!isApplication) return std::unexpected(AXError::attributeUnsupported);
        auto bar = search(windows(accessible, false), 3, [&](AtspiAccessible* candidate) {
          auto candidateRole = role(candidate);
          return candidateRole && *candidateRole == ATSPI_ROLE_MENU_BAR;
        });
        if (!bar) return std::unexpected(AXError::noValue);
        return element(bar.get());
      }
      case AXAttribute::children: {
        AXArray array;
        for (auto& child : children(accessible))
          if (auto made = handle(child.get())) array.emplace_back(AXElement(std::move(made)));
        return AXValue(std::move(array));
      }
      case AXAttribute::enabled: {
        auto set = states(accessible);
        if (!set) return std::unexpected(AXError::cannotComplete);
        return AXValue(atspi_state_set_contains(set->get(), ATSPI_STATE_ENABLED) ||
                       atspi_state_set_contains(set->get(), ATSPI_STATE_SENSITIVE));
      }
      case AXAttribute::menuItemCmdChar:
      case AXAttribute::menuItemCmdModifiers: {
        auto parsed = shortcut(accessible);
        if (!parsed) return std::unexpected(AXError::noValue);
        if (attribute == AXAttribute::menuItemCmdChar) return AXValue(parsed->character);
        return AXValue(parsed->modifiers);
      }
    }
    return std::unexpected(AXError::attributeUnsupported);
  }

  AXResult<bool> settable(const AtspiElement& handleRef, AXAttribute attribute) {
    auto resolved = resolve(handleRef);
    if (!resolved) return std::unexpected(resolved.error());
    AtspiAccessible* accessible = resolved->get();
    auto elementRole = role(accessible);
    if (!elementRole) return std::unexpected(elementRole.error());
    switch (attribute) {
      case AXAttribute::value:
      case AXAttribute::selectedText: {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) return std::unexpected(AXError::attributeUnsupported);
        auto set = states(accessible);
        if (!set) return std::unexpected(AXError::cannotComplete);
        return atspi_state_set_contains(set->get(), ATSPI_STATE_EDITABLE) &&
               !atspi_state_set_contains(set->get(), ATSPI_STATE_READ_ONLY);
      }
      case AXAttribute::selectedTextRange: {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        return static_cast<bool>(text);
      }
      case AXAttribute::main:
        return *elementRole != ATSPI_ROLE_APPLICATION && isTopLevel(accessible);
      case AXAttribute::frontmost:
      case AXAttribute::manualAccessibility:
        return *elementRole == ATSPI_ROLE_APPLICATION;
      default:
        return false;
    }
  }

  AXError raise(AtspiAccessible* accessible) {
    const std::int32_t pid = pidOf(accessible);
    if (pid <= 0) return AXError::cannotComplete;
    std::string title;
    if (gchar* name = atspi_accessible_get_name(accessible, nullptr)) {
      title = name;
      g_free(name);
    }
    return desktop.activateProcess(pid, title) ? AXError::success : AXError::cannotComplete;
  }

  AXError set(const AtspiElement& handleRef, AXAttribute attribute, const AXValue& value) {
    auto resolved = resolve(handleRef);
    if (!resolved) return resolved.error();
    AtspiAccessible* accessible = resolved->get();
    switch (attribute) {
      case AXAttribute::main:
      case AXAttribute::frontmost: {
        const bool* on = value.get<bool>();
        if (on == nullptr) return AXError::illegalArgument;
        return *on ? raise(accessible) : AXError::success;
      }
      case AXAttribute::manualAccessibility: {
        const bool* on = value.get<bool>();
        if (on == nullptr) return AXError::illegalArgument;
        return !*on || assistiveSwitch.turnOn() ? AXError::success : AXError::cannotComplete;
      }
      case AXAttribute::selectedTextRange: {
        const AXRange* range = value.get<AXRange>();
        if (range == nullptr) return AXError::illegalArgument;
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) return AXError::attributeUnsupported;
        ErrorSlot error;
        const int start = static_cast<int>(range->location);
        const int end = static_cast<int>(range->location + range->length);
        bool done = false;
        if (range->length == 0) {
          atspi_text_remove_selection(text.get(), 0, nullptr);
          done = atspi_text_set_caret_offset(text.get(), start, &error);
        } else if (atspi_text_get_n_selections(text.get(), nullptr) > 0) {
          done = atspi_text_set_selection(text.get(), 0, start, end, &error);
        } else {
          done = atspi_text_add_selection(text.get(), start, end, &error);
        }
        if (error) return error.code();
        return done ? AXError::success : AXError::failure;
      }
      default:
        return AXError::attributeUnsupported;
    }
  }

  AXError perform(const AtspiElement& handleRef, AXAction action) {
    auto resolved = resolve(handleRef);
    if (!resolved) return resolved.error();
    AtspiAccessible* accessible = resolved->get();
    if (action == AXAction::raise) return raise(accessible);
    GObjectRef<AtspiAction> actions(atspi_accessible_get_action_iface(accessible));
    if (!actions) return AXError::actionUnsupported;
    ErrorSlot error;
    const int count = atspi_action_get_n_actions(actions.get(), &error);
    if (error) return error.code();
    int chosen = -1;
    for (int index = 0; index < count && chosen < 0; ++index) {
      gchar* name = atspi_action_get_action_name(actions.get(), index, nullptr);
      const std::string actionName = ascii::lowercased(name != nullptr ? name : "");
      g_free(name);
      if (actionName == "press" || actionName == "click" || actionName == "activate") chosen = index;
    }
    if (chosen < 0) return AXError::actionUnsupported;
    ErrorSlot actionError;
    const bool done = atspi_action_do_action(actions.get(), chosen, &actionError);
    if (actionError) return actionError.code();
    return done ? AXError::success : AXError::failure;
  }

  // --- events ----------------------------------------------------------------------------------

  void listen() {
    for (const char* type :
         {"object:state-changed:focused", "object:text-selection-changed", "window:activate",
          "object:state-changed:defunct", "object:children-changed:remove"}) {
      AtspiEventListener* listener = atspi_event_listener_new(
          [](AtspiEvent* event, void* data) {
            static_cast<Core*>(data)->received(event);
            g_boxed_free(ATSPI_TYPE_EVENT, event);
          },
          this, nullptr);
      atspi_event_listener_register(listener, type, nullptr);
      listeners.emplace_back(listener, type);
    }
  }

  void received(AtspiEvent* event) {
    if (event == nullptr || event->source == nullptr || event->type == nullptr) return;
    const std::string type = event->type;
    AtspiAccessible* source = event->source;
    std::string notification;
    if (type.starts_with("object:state-changed:focused")) {
      if (event->detail1 == 0) return;
      notification = "AXFocusedUIElementChanged";
    } else if (type.starts_with("window:activate")) {
      notification = "AXFocusedWindowChanged";
    } else if (type.starts_with("object:text-selection-changed")) {
      notification = "AXSelectedTextChanged";
    } else if (type.starts_with("object:state-changed:defunct")) {
      if (event->detail1 == 0) return;
      notification = "AXUIElementDestroyed";
    } else if (type.starts_with("object:children-changed:remove")) {
      if (!G_VALUE_HOLDS(&event->any_data, ATSPI_TYPE_ACCESSIBLE)) return;
      source = static_cast<AtspiAccessible*>(g_value_get_object(&event->any_data));
      if (source == nullptr) return;
      notification = "AXUIElementDestroyed";
    } else {
      return;
    }
    const std::int32_t pid = pidOf(source);
    if (pid <= 0) return;
    const std::string key = keyOf(source);
    if (notification == "AXFocusedUIElementChanged") {
      focusedByPid[pid] = key;
      // Bounded like a messaging question: each operation on an element sets its own time-out again.
      atspi_set_timeout(250, 250);
      std::string windowKey = keyOf(windowOf(source).get());
      focusedWindowByPid[pid] = {key, std::move(windowKey)};
      (void)handle(source);
    }
    if (notification == "AXUIElementDestroyed") {
      if (auto found = elements.find(key); found != elements.end()) {
        g_object_unref(found->second.accessible);
        elements.erase(found);
      }
    }

    // Each observer with the key of the element it is told of. A selection change of the process is
    // told to an element whose selection changes are followed even when another element names it: a
    // page's selection lies in its paragraphs, whose events name them and not the focused document
    // that is asked for the selection (a cleared selection left the document shown as selected).
    std::vector<std::pair<std::shared_ptr<AtspiObserverHandle>, std::string>> matched;
    {
      std::lock_guard lock(observersMutex);
      std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
      for (auto& weak : observers) {
        auto observer = weak.lock();
        if (!observer || observer->pid != pid) continue;
        std::lock_guard observerLock(observer->mutex);
        std::optional<std::string> told;
        for (const auto& registration : observer->registrations) {
          if (registration.notification != notification) continue;
          if (registration.key.empty() || registration.key == key) {
            told = key;
            break;
          }
          if (notification == "AXSelectedTextChanged" && !told) told = registration.key;
        }
        if (told) matched.emplace_back(observer, *told);
      }
    }
    if (matched.empty()) return;
    std::map<std::string, std::shared_ptr<AtspiElement>> elementsTold;
    auto elementFor = [&](const std::string& told) -> std::shared_ptr<AtspiElement> {
      if (auto found = elementsTold.find(told); found != elementsTold.end()) return found->second;
      std::shared_ptr<AtspiElement> element;
      if (notification == "AXUIElementDestroyed") {
        // The element is gone: its handle names it without a live object behind it.
        element = std::make_shared<AtspiElement>();
        element->key = key;
        element->pid = pid;
      } else if (told == key) {
        element = handle(source);
      } else if (auto entry = elements.find(told); entry != elements.end()) {
        element = handle(entry->second.accessible);
      }
      elementsTold.emplace(told, element);
      return element;
    };
    for (auto& [observer, told] : matched) {
      const std::shared_ptr<AtspiElement> element = elementFor(told);
      if (!element) continue;
      ExecutorRef executor;
      std::shared_ptr<std::atomic<bool>> scheduled;
      {
        std::lock_guard lock(observer->mutex);
        executor = observer->executor;
        scheduled = observer->scheduled;
      }
      if (!scheduled->load()) continue;
      // Checked again where it runs: nothing is delivered after unschedule() returned there.
      executor.post([observer, scheduled, element, notification] {
        if (scheduled->load()) observer->callback(element, notification);
      });
    }
  }
};

AtspiAccessibility::AtspiAccessibility(X11Desktop& desktop, const std::optional<std::string>& otherLoop)
    : core_(std::make_shared<Core>(desktop)) {
  core_->start(otherLoop);
  desktop.setAccessibilitySettingsHandler([core = core_.get()] { core->assistiveSwitch.turnOn(); });
}

AtspiAccessibility::~AtspiAccessibility() {
  core_->desktop.setAccessibilitySettingsHandler({});
  core_->stop();
}

bool AtspiAccessibility::enable() {
  return core_->assistiveSwitch.turnOn();
}

bool AtspiAccessibility::defaultContextConflict() const {
  return core_->contextConflict;
}

bool AtspiAccessibility::available() const {
  return core_->started && !core_->busLost.load();
}

bool AtspiAccessibility::isProcessTrusted() {
  // Without the accessibility bus accessibility is off, whatever the session's switch says.
  if (!core_->started || core_->busLost.load()) return false;
  return core_->assistiveSwitch.last();
}

namespace {
const AtspiElement* asElement(const AXElement& element) {
  return dynamic_cast<const AtspiElement*>(element.get());
}
std::chrono::milliseconds timeoutOf(const AtspiElement& element) {
  return std::chrono::milliseconds(element.timeoutMilliseconds.load());
}
}  // namespace

AXElement AtspiAccessibility::applicationElement(std::int32_t processIdentifier) {
  auto element = std::make_shared<AtspiElement>();
  element->pid = processIdentifier;
  element->application = true;
  return element;
}

std::optional<bool> AtspiAccessibility::isRegistered(std::int32_t processIdentifier) {
  if (processIdentifier <= 0 || !isProcessTrusted()) return std::nullopt;
  return core_->run(std::chrono::milliseconds(kDefaultTimeoutMilliseconds),
                    [core = core_, processIdentifier] {
                      return static_cast<bool>(core->findApplication(processIdentifier));
                    });
}

AXError AtspiAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
  auto* atspi = const_cast<AtspiElement*>(asElement(element));
  if (atspi == nullptr) return AXError::illegalArgument;
  if (seconds < 0) return AXError::illegalArgument;
  atspi->timeoutMilliseconds =
      seconds == 0 ? kDefaultTimeoutMilliseconds : std::max(1, static_cast<int>(seconds * 1000));
  return AXError::success;
}

AXResult<AXValue> AtspiAccessibility::copyAttribute(const AXElement& element, AXAttribute attribute) {
  const AtspiElement* atspi = asElement(element);
  if (atspi == nullptr) return std::unexpected(AXError::illegalArgument);
  if (!isProcessTrusted()) return std::unexpected(AXError::apiDisabled);
  auto handle = std::static_pointer_cast<AtspiElement>(element);
  auto answer = core_->run(timeoutOf(*atspi),
                           [core = core_, handle, attribute] { return core->copy(*handle, attribute); });
  if (!answer) return std::unexpected(AXError::cannotComplete);
  return std::move(*answer);
}

AXResult<bool> AtspiAccessibility::isAttributeSettable(const AXElement& element, AXAttribute attribute) {
  const AtspiElement* atspi = asElement(element);
  if (atspi == nullptr) return std::unexpected(AXError::illegalArgument);
  if (!isProcessTrusted()) return std::unexpected(AXError::apiDisabled);
  auto handle = std::static_pointer_cast<AtspiElement>(element);
  auto answer = core_->run(timeoutOf(*atspi),
                           [core = core_, handle, attribute] { return core->settable(*handle, attribute); });
  if (!answer) return std::unexpected(AXError::cannotComplete);
  return *answer;
}

AXError AtspiAccessibility::setAttribute(const AXElement& element, AXAttribute attribute,
                                         const AXValue& value) {
  const AtspiElement* atspi = asElement(element);
  if (atspi == nullptr) return AXError::illegalArgument;
  // Switching accessibility on is the one write allowed while it is off.
  if (attribute != AXAttribute::manualAccessibility && !isProcessTrusted()) return AXError::apiDisabled;
  if (attribute == AXAttribute::manualAccessibility) {
    const bool* on = value.get<bool>();
    if (on == nullptr) return AXError::illegalArgument;
    return !*on || enable() ? AXError::success : AXError::cannotComplete;
  }
  auto handle = std::static_pointer_cast<AtspiElement>(element);
  auto answer = core_->run(timeoutOf(*atspi), [core = core_, handle, attribute, value] {
    return core->set(*handle, attribute, value);
  });
  return answer.value_or(AXError::cannotComplete);
}

AXError AtspiAccessibility::performAction(const AXElement& element, AXAction action) {
  const AtspiElement* atspi = asElement(element);
  if (atspi == nullptr) return AXError::illegalArgument;
  if (!isProcessTrusted()) return AXError::apiDisabled;
  auto handle = std::static_pointer_cast<AtspiElement>(element);
  auto answer = core_->run(timeoutOf(*atspi),
                           [core = core_, handle, action] { return core->perform(*handle, action); });
  return answer.value_or(AXError::cannotComplete);
}

AXResult<std::int32_t> AtspiAccessibility::processIdentifier(const AXElement& element) {
  const AtspiElement* atspi = asElement(element);
  if (atspi == nullptr) return std::unexpected(AXError::illegalArgument);
  if (atspi->pid <= 0) return std::unexpected(AXError::invalidUIElement);
  return atspi->pid;
}

bool sameAtspiElement(const AtspiIdentity& first, const AtspiIdentity& second) {
  if (first.application || second.application) {
    if (first.application && second.application) return first.pid == second.pid;
    // An application handle against the handle of its root element.
    const AtspiIdentity& named = first.application ? second : first;
    const AtspiIdentity& application = first.application ? first : second;
    return named.pid == application.pid &&
           named.key.ends_with(std::string(":") + std::string(kApplicationPath));
  }
  return first.key == second.key;
}

std::optional<AtspiIdentity> AtspiAccessibility::identityOf(const AXElement& element) {
  const AtspiElement* atspi = asElement(element);
  if (atspi == nullptr) return std::nullopt;
  return AtspiIdentity{atspi->pid, atspi->application, atspi->key};
}

bool AtspiAccessibility::sameElement(const AXElement& a, const AXElement& b) {
  const auto first = identityOf(a);
  const auto second = identityOf(b);
  return first && second && sameAtspiElement(*first, *second);
}

AXResult<AXObserver> AtspiAccessibility::createObserver(std::int32_t processIdentifier,
                                                        AXObserverCallback callback) {
  if (processIdentifier <= 0) return std::unexpected(AXError::illegalArgument);
  auto observer = std::make_shared<AtspiObserverHandle>();
  observer->pid = processIdentifier;
  observer->callback = std::move(callback);
  std::lock_guard lock(core_->observersMutex);
  core_->observers.push_back(observer);
  return AXObserver(observer);
}

bool isKnownAtspiNotification(std::string_view name) {
  return name == "AXFocusedUIElementChanged" || name == "AXFocusedWindowChanged" ||
         name == "AXSelectedTextChanged" || name == "AXUIElementDestroyed";
}

AXError AtspiAccessibility::addNotification(const AXObserver& observer, const AXElement& element,
                                            std::string_view notification) {
  auto* handle = dynamic_cast<AtspiObserverHandle*>(observer.get());
  const AtspiElement* atspi = asElement(element);
  if (handle == nullptr) return AXError::invalidUIElementObserver;
  if (atspi == nullptr) return AXError::illegalArgument;
  if (!isKnownAtspiNotification(notification)) return AXError::notificationUnsupported;
  std::lock_guard lock(handle->mutex);
  const std::string key = atspi->application ? std::string() : atspi->key;
  for (const auto& registration : handle->registrations)
    if (registration.key == key && registration.notification == notification)
      return AXError::notificationAlreadyRegistered;
  handle->registrations.push_back({key, std::string(notification)});
  return AXError::success;
}

AXError AtspiAccessibility::removeNotification(const AXObserver& observer, const AXElement& element,
                                               std::string_view notification) {
  auto* handle = dynamic_cast<AtspiObserverHandle*>(observer.get());
  const AtspiElement* atspi = asElement(element);
  if (handle == nullptr) return AXError::invalidUIElementObserver;
  if (atspi == nullptr) return AXError::illegalArgument;
  std::lock_guard lock(handle->mutex);
  const std::string key = atspi->application ? std::string() : atspi->key;
  const auto removed = std::erase_if(handle->registrations, [&](const Registration& registration) {
    return registration.key == key && registration.notification == notification;
  });
  return removed > 0 ? AXError::success : AXError::notificationNotRegistered;
}

void AtspiAccessibility::schedule(const AXObserver& observer, ExecutorRef executor) {
  auto* handle = dynamic_cast<AtspiObserverHandle*>(observer.get());
  if (handle == nullptr) return;
  std::lock_guard lock(handle->mutex);
  handle->executor = std::move(executor);
  handle->scheduled->store(true);
}

void AtspiAccessibility::unschedule(const AXObserver& observer) {
  auto* handle = dynamic_cast<AtspiObserverHandle*>(observer.get());
  if (handle == nullptr) return;
  std::lock_guard lock(handle->mutex);
  handle->scheduled->store(false);
}

}  // namespace glossweave::linux_desktop
