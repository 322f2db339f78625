// A plain Xlib window for the desktop tests that answers the window manager's ping at once, as soon
// as the ping arrives, but copies its text only a while after Ctrl+C: what a toolkit does whose main
// loop (or whose other process) answers pings before the key queued ahead of them is handled.
// Usage: glossweave_early_answering_source DELAY_MS TEXT [exit]. Prints "ready" once its window is
// shown. With "exit" it ends right after its copy (a hung window the user closed, handling our key and
// the close together).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DELAY_MS TEXT [exit]\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[1]));
  const std::string text = argv[2];
  const bool exitAfterCopy = argc == 4 && std::string(argv[3]) == "exit";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const Window root = DefaultRootWindow(display);
  const Window window = XCreateSimpleWindow(display, root, 60, 60, 320, 120, 0, 0, 0xffffff);
  const Atom wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom plain = XInternAtom(display, "text/plain;charset=utf-8", False);
  Atom protocols[] = {XInternAtom(display, "WM_DELETE_WINDOW", False), ping};
  XSetWMProtocols(display, window, protocols, 2);
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, window, "glossweave-early-answering");
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(display, window);
  XEvent event;
  do {
    XNextEvent(display, &event);
  } while (event.type != MapNotify);
  std::printf("ready\n");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  bool copyDue = false;
  Clock::time_point copyAt = Clock::now();
  const int fd = ConnectionNumber(display);
  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == wmProtocols &&
          static_cast<Atom>(event.xclient.data.l[0]) == ping) {
        // Answered at once, whatever keys are still to be handled.
        XEvent answer = event;
        answer.xclient.window = root;
        XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &answer);
      } else if (event.type == KeyPress) {
        const KeySym symbol = XLookupKeysym(&event.xkey, 0);
        if ((symbol == XK_c || symbol == XK_C) && (event.xkey.state & ControlMask) && !copyDue) {
          copyDue = true;
          copyAt = Clock::now() + delay;
        }
      } else if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = request.property != None ? request.property : request.target;
        if (request.target == targets) {
          Atom offered[] = {targets, plain, utf8};
          XChangeProperty(display, request.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(offered), 3);
        } else if (request.target == utf8 || request.target == plain) {
          XChangeProperty(display, request.requestor, reply.xselection.property, request.target, 8,
                          PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
        } else {
          reply.xselection.property = None;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
      }
      XFlush(display);
    }
    if (copyDue && Clock::now() >= copyAt) {
      copyDue = false;
      XSetSelectionOwner(display, clipboard, window, CurrentTime);
      XFlush(display);
      if (exitAfterCopy) {
        XCloseDisplay(display);
        return 0;
      }
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{0, 10'000};
    select(fd + 1, &readable, nullptr, nullptr, &wait);
  }
}
