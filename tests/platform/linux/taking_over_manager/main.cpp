// A clipboard manager for the desktop tests that owns every copy, as managers that keep each copy
// alive after its program exits do: on each change of the CLIPBOARD's owner to another client it reads
// the new owner's text and owns CLIPBOARD with it, at once and again AGAIN_MS later. With CLAIM_MS it
// owns CLIPBOARD only that long after its read, looking at nothing meanwhile, and then passes over what
// changed meanwhile: a manager slowed between its read and its claim (shell-based ones are).
// With the word "string" after them it serves its text as STRING alone (Latin-1, as older managers
// do), and with "declared" it owns CLIPBOARD_MANAGER too, as managers that say they are one do.
// Usage: glossweave_taking_over_manager AGAIN_MS [CLAIM_MS [string] [declared]]. Prints "ready" once it
// watches the clipboard.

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

namespace {

using Clock = std::chrono::steady_clock;

struct Atoms {
  Atom clipboard, targets, utf8, text, plain, property;
};

// The owner's UTF-8 text, or none when it gives none within a second.
std::optional<std::string> readText(Display* display, Window window, const Atoms& atoms) {
  XConvertSelection(display, atoms.clipboard, atoms.utf8, atoms.property, window, CurrentTime);
  XFlush(display);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < deadline) {
    XEvent event;
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
      if (event.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, window, atoms.property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      std::optional<std::string> text;
      if (data != nullptr && format == 8) text = std::string(reinterpret_cast<char*>(data), count);
      if (data != nullptr) XFree(data);
      return text;
    }
    usleep(1000);
  }
  return std::nullopt;
}

void serve(Display* display, const XSelectionRequestEvent& request, const std::string& text,
           const Atoms& atoms, bool stringOnly) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = request.property == None ? request.target : request.property;
  if (request.selection != atoms.clipboard) {
    reply.property = None;  // CLIPBOARD_MANAGER's hand-over is not taken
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
    std::fprintf(stderr, "usage: %s AGAIN_MS [CLAIM_MS [string] [declared]]\n", argv[0]);
    return 2;
  }
  const auto again = std::chrono::milliseconds(std::atoi(argv[1]));
  const auto claim = std::chrono::milliseconds(argc >= 3 ? std::atoi(argv[2]) : 0);
  bool stringOnly = false;
  bool declared = false;
  for (int i = 3; i < argc; ++i) {
    stringOnly = stringOnly || std::string(argv[i]) == "string";
    declared = declared || std::string(argv[i]) == "declared";
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return 1;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  const Atoms atoms{XInternAtom(display, "CLIPBOARD", False),
                    XInternAtom(display, "TARGETS", False),
                    XInternAtom(display, "UTF8_STRING", False),
                    XInternAtom(display, "TEXT", False),
                    XInternAtom(display, "text/plain;charset=utf-8", False),
                    XInternAtom(display, "GLOSSWEAVE_MANAGER", False)};
  if (declared)
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD_MANAGER", False), window, CurrentTime);
  XFixesSelectSelectionInput(display, DefaultRootWindow(display), atoms.clipboard,
                             XFixesSetSelectionOwnerNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string held;
  std::optional<Clock::time_point> ownAgainAt;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == eventBase + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (notify.owner == None || notify.owner == window) continue;
        if (XGetSelectionOwner(display, atoms.clipboard) == window) continue;
        if (auto text = readText(display, window, atoms)) {
          held = std::move(*text);
          if (claim.count() > 0) {
            std::this_thread::sleep_for(claim);
            // What changed meanwhile is passed over: the claim below makes this the owner.
            XSync(display, False);
            while (XCheckTypedEvent(display, eventBase + XFixesSelectionNotify, &event)) {
            }
          }
          XSetSelectionOwner(display, atoms.clipboard, window, CurrentTime);
          XFlush(display);
          ownAgainAt = Clock::now() + again;
        }
      } else if (event.type == SelectionRequest) {
        serve(display, event.xselectionrequest, held, atoms, stringOnly);
      }
    }
    if (ownAgainAt && Clock::now() >= *ownAgainAt) {
      ownAgainAt.reset();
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
