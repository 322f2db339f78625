// A clipboard manager for the desktop tests that owns every copy, as managers that keep each copy
// alive after its program exits do: on each change of the CLIPBOARD's owner to another client it reads
// the new owner's text and owns CLIPBOARD with it, at once and again AGAIN_MS later. With CLAIM_MS it
// owns CLIPBOARD only that long after its read ends, looking at nothing meanwhile, and then passes over
// what changed meanwhile: a manager slowed between its read and its claim (shell-based ones are).
// With the word "string" after them it serves its text as STRING alone (Latin-1, as older managers
// do), with "declared" it owns CLIPBOARD_MANAGER too, as managers that say they are one do, and with
// "all" it keeps every target the owner lists (HTML beside the text, say) with its bytes and type, as
// managers that keep rich content do; with "queue" it passes over nothing: each change that came
// while it slept is read in its turn, whoever holds the clipboard then (managers that handle changes
// one at a time do). A large text comes in pieces (INCR), and is read whole.
// Usage: glossweave_taking_over_manager AGAIN_MS [CLAIM_MS [string] [declared] [all] [queue]]. Prints
// "ready" once it watches the clipboard.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Atoms {
  Atom clipboard, targets, utf8, text, plain, property, incr;
};

// One target as the owner served it.
struct Held {
  Atom target = None;
  Atom type = None;
  int format = 8;
  std::string bytes;
};

// The bytes of a property read in whole and deleted; `format` and `type` are set from it.
std::string takeProperty(Display* display, Window window, Atom property, Atom* type, int* format) {
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string bytes;
  if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, type, format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    const std::size_t unit = *format == 32 ? sizeof(long) : static_cast<std::size_t>(*format) / 8;
    bytes.assign(reinterpret_cast<char*>(data), count * unit);
  }
  if (data != nullptr) XFree(data);
  return bytes;
}

// The owner's `target`, in pieces when it sends it so, or none when it refuses it or is not done
// within a few seconds.
std::optional<Held> readTarget(Display* display, Window window, const Atoms& atoms, Atom target) {
  XConvertSelection(display, atoms.clipboard, target, atoms.property, window, CurrentTime);
  XFlush(display);
  auto deadline = Clock::now() + std::chrono::seconds(1);
  XEvent event;
  for (;;) {
    if (Clock::now() >= deadline) return std::nullopt;
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) break;
    usleep(1000);
  }
  if (event.xselection.property == None) return std::nullopt;
  Held held{target};
  std::string first = takeProperty(display, window, atoms.property, &held.type, &held.format);
  if (held.type != atoms.incr) {
    held.bytes = std::move(first);
    return held;
  }
  // Deleting the INCR property asked for the first piece; each piece is deleted to ask for the next,
  // and an empty one ends the transfer.
  deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (!XCheckTypedWindowEvent(display, window, PropertyNotify, &event)) {
      usleep(500);
      continue;
    }
    if (event.xproperty.atom != atoms.property || event.xproperty.state != PropertyNewValue) continue;
    const std::string piece = takeProperty(display, window, atoms.property, &held.type, &held.format);
    if (piece.empty()) return held;
    held.bytes += piece;
  }
  return std::nullopt;
}

// What the owner serves: its UTF-8 text alone, or (`all`) every target it lists but the ones that
// describe the selection rather than carry it.
std::vector<Held> readContent(Display* display, Window window, const Atoms& atoms, bool all) {
  std::vector<Held> content;
  if (!all) {
    if (auto text = readTarget(display, window, atoms, atoms.utf8); text && text->format == 8)
      content.push_back(std::move(*text));
    return content;
  }
  const auto listed = readTarget(display, window, atoms, atoms.targets);
  if (!listed || listed->format != 32) return content;
  const auto* targets = reinterpret_cast<const long*>(listed->bytes.data());
  for (std::size_t index = 0; index < listed->bytes.size() / sizeof(long); ++index) {
    const Atom target = static_cast<Atom>(targets[index]);
    char* name = XGetAtomName(display, target);
    const std::string named = name != nullptr ? name : "";
    if (name != nullptr) XFree(name);
    if (named == "TARGETS" || named == "TIMESTAMP" || named == "MULTIPLE" || named == "SAVE_TARGETS" ||
        named == "DELETE" || named == "INSERT_SELECTION" || named == "INSERT_PROPERTY")
      continue;
    if (auto held = readTarget(display, window, atoms, target)) content.push_back(std::move(*held));
  }
  return content;
}

void serve(Display* display, const XSelectionRequestEvent& request, const std::vector<Held>& held,
           const Atoms& atoms, bool stringOnly, bool all) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = request.property == None ? request.target : request.property;
  const std::string text = !all && !held.empty() ? held.front().bytes : std::string();
  if (request.selection != atoms.clipboard) {
    reply.property = None;  // CLIPBOARD_MANAGER's hand-over is not taken
  } else if (all) {
    std::vector<long> offered{static_cast<long>(atoms.targets)};
    const Held* found = nullptr;
    for (const Held& entry : held) {
      offered.push_back(static_cast<long>(entry.target));
      if (entry.target == request.target) found = &entry;
    }
    if (request.target == atoms.targets) {
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()),
                      static_cast<int>(offered.size()));
    } else if (found != nullptr) {
      const std::size_t unit =
          found->format == 32 ? sizeof(long) : static_cast<std::size_t>(found->format) / 8;
      XChangeProperty(display, request.requestor, reply.property, found->type, found->format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(found->bytes.data()),
                      static_cast<int>(found->bytes.size() / unit));
    } else {
      reply.property = None;
    }
  } else if (request.target == atoms.targets) {
    const Atom offered[] = {atoms.targets, XA_STRING, atoms.utf8, atoms.text, atoms.plain};
    XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), stringOnly ? 2 : 5);
  } else if (request.target == XA_STRING ||
             (!stringOnly && (request.target == atoms.utf8 || request.target == atoms.text ||
                              request.target == atoms.plain))) {
    XChangeProperty(display, request.requestor, reply.property,
                    request.target == XA_STRING ? XA_STRING : atoms.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  } else {
    reply.property = None;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s AGAIN_MS [CLAIM_MS [string] [declared] [all] [queue]]\n", argv[0]);
    return 2;
  }
  const auto again = std::chrono::milliseconds(std::atoi(argv[1]));
  const auto claim = std::chrono::milliseconds(argc >= 3 ? std::atoi(argv[2]) : 0);
  bool stringOnly = false;
  bool declared = false;
  bool all = false;
  bool queue = false;
  for (int i = 3; i < argc; ++i) {
    stringOnly = stringOnly || std::string(argv[i]) == "string";
    declared = declared || std::string(argv[i]) == "declared";
    all = all || std::string(argv[i]) == "all";
    queue = queue || std::string(argv[i]) == "queue";
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return 1;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // A transfer in pieces goes on through changes of the window's property.
  XSelectInput(display, window, PropertyChangeMask);
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  const Atoms atoms{XInternAtom(display, "CLIPBOARD", False),
                    XInternAtom(display, "TARGETS", False),
                    XInternAtom(display, "UTF8_STRING", False),
                    XInternAtom(display, "TEXT", False),
                    XInternAtom(display, "text/plain;charset=utf-8", False),
                    XInternAtom(display, "GLOSSWEAVE_MANAGER", False),
                    XInternAtom(display, "INCR", False)};
  if (declared)
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False), window, CurrentTime);
  XFixesSelectSelectionInput(display, DefaultRootWindow(display), atoms.clipboard,
                             XFixesSetSelectionOwnerNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<Held> held;
  // When to own the clipboard again, once it was taken (none: nothing to do).
  Clock::time_point ownAgainAt = Clock::time_point::max();
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == eventBase + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (notify.owner == None || notify.owner == window) continue;
        if (XGetSelectionOwner(display, atoms.clipboard) == window) continue;
        if (auto content = readContent(display, window, atoms, all); !content.empty()) {
          held = std::move(content);
          if (claim.count() > 0) {
            std::this_thread::sleep_for(claim);
            // What changed meanwhile is passed over (the claim below makes this the owner), unless
            // each change is handled in its turn.
            XSync(display, False);
            while (!queue && XCheckTypedEvent(display, eventBase + XFixesSelectionNotify, &event)) {
            }
          }
          XSetSelectionOwner(display, atoms.clipboard, window, CurrentTime);
          XFlush(display);
          ownAgainAt = Clock::now() + again;
        }
      } else if (event.type == SelectionRequest) {
        serve(display, event.xselectionrequest, held, atoms, stringOnly, all);
      }
    }
    if (Clock::now() >= ownAgainAt) {
      ownAgainAt = Clock::time_point::max();
      if (XGetSelectionOwner(display, atoms.clipboard) == window) {
        XSetSelectionOwner(display, atoms.clipboard, window, CurrentTime);
        XFlush(display);
      }
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ConnectionNumber(display), &readable);
    timeval wait{0, 2000};
    select(ConnectionNumber(display) + 1, &readable, nullptr, nullptr, &wait);
  }
}
