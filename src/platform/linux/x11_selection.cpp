#include "platform/linux/x11_selection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

#include <X11/Xatom.h>

namespace glossweave::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Content above this size is served in INCR chunks of this size: a single property of many
// megabytes exceeds the server's request size.
constexpr std::size_t kChunkBytes = 256 * 1024;
// An INCR transfer whose requestor has not taken a chunk for this long is dropped.
constexpr auto kTransferIdle = 5s;

int remainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Copies a property's items out of Xlib's buffer: Xlib hands 32-bit items as longs and 16-bit
// items as shorts.
std::string packItems(const unsigned char* data, int format, unsigned long count) {
  std::string bytes;
  if (format == 8) {
    bytes.assign(reinterpret_cast<const char*>(data), count);
  } else if (format == 16) {
    auto* items = reinterpret_cast<const short*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      std::uint16_t value = static_cast<std::uint16_t>(items[i]);
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
  } else {
    auto* items = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      std::uint32_t value = static_cast<std::uint32_t>(items[i]);
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
  }
  return bytes;
}

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

std::optional<Property> takeProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success)
    return std::nullopt;
  Property result{type, format, {}};
  if (data != nullptr) {
    result.bytes = packItems(data, format == 0 ? 8 : format, count);
    XFree(data);
  }
  return result;
}

}  // namespace

SelectionAtoms SelectionAtoms::intern(Display* display) {
  const char* names[] = {"CLIPBOARD",   "TARGETS", "MULTIPLE", "TIMESTAMP",           "INCR",
                         "UTF8_STRING", "ATOM",    "INTEGER",  "GLOSSWEAVE_SELECTION"};
  Atom atoms[9] = {};
  XInternAtoms(display, const_cast<char**>(names), 9, False, atoms);
  return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8]};
}

bool waitForEvent(Display* display, XEvent& event, Clock::time_point deadline,
                  const std::function<bool(const XEvent&)>& match) {
  auto predicate = [](Display*, XEvent* candidate, XPointer argument) -> Bool {
    return (*reinterpret_cast<const std::function<bool(const XEvent&)>*>(argument))(*candidate) ? True
                                                                                                : False;
  };
  for (;;) {
    if (XCheckIfEvent(display, &event, predicate,
                      reinterpret_cast<XPointer>(const_cast<std::function<bool(const XEvent&)>*>(&match))))
      return true;
    const int left = remainingMilliseconds(deadline);
    if (left <= 0) return false;
    pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
    if (poll(&descriptor, 1, left) < 0 && errno != EINTR) return false;
  }
}

std::optional<SelectionData> readSelection(Display* display, Window window, const SelectionAtoms& atoms,
                                           Atom target, std::chrono::milliseconds timeout,
                                           std::size_t maximumBytes) {
  // Events left over from an earlier, abandoned transfer.
  while (XPending(display) > 0) {
    XEvent stale;
    XNextEvent(display, &stale);
  }
  XDeleteProperty(display, window, atoms.property);
  XConvertSelection(display, atoms.clipboard, target, atoms.property, window, CurrentTime);
  XFlush(display);

  XEvent event;
  const auto answered = waitForEvent(display, event, Clock::now() + timeout, [&](const XEvent& candidate) {
    return candidate.type == SelectionNotify && candidate.xselection.requestor == window &&
           candidate.xselection.selection == atoms.clipboard;
  });
  if (!answered || event.xselection.property == None) return std::nullopt;

  auto first = takeProperty(display, window, atoms.property);
  if (!first) return std::nullopt;
  if (first->type != atoms.incr) {
    if (first->bytes.size() > maximumBytes) return std::nullopt;
    return SelectionData{first->type, first->format, std::move(first->bytes)};
  }

  // INCR: deleting the announcement (done by takeProperty) asks for the first chunk; each chunk is
  // taken and deleted in turn until an empty one ends the transfer.
  XFlush(display);
  SelectionData data;
  // Each chunk must come within the time-out, and the whole transfer within a few of them, so that
  // an owner trickling tiny chunks cannot hold the caller.
  const auto overall = Clock::now() + 4 * timeout;
  for (;;) {
    const auto chunkDeadline = std::min(Clock::now() + timeout, overall);
    const bool more = waitForEvent(display, event, chunkDeadline, [&](const XEvent& candidate) {
      return candidate.type == PropertyNotify && candidate.xproperty.window == window &&
             candidate.xproperty.atom == atoms.property && candidate.xproperty.state == PropertyNewValue;
    });
    if (!more) return std::nullopt;
    auto chunk = takeProperty(display, window, atoms.property);
    XFlush(display);
    if (!chunk) return std::nullopt;
    if (chunk->bytes.empty()) return data;
    data.type = chunk->type;
    data.format = chunk->format;
    data.bytes += chunk->bytes;
    if (data.bytes.size() > maximumBytes) return std::nullopt;
  }
}

struct SelectionServer::Impl {
  Display* display = nullptr;
  Window window = None;
  SelectionAtoms atoms{};
  Time ownedAt = CurrentTime;
  std::vector<std::pair<Atom, std::string>> content;
  int stopFd = -1;
  std::thread thread;

  struct Transfer {
    std::size_t index = 0;
    std::size_t offset = 0;
    Clock::time_point lastActivity;
  };
  std::map<std::pair<Window, Atom>, Transfer> transfers;
  bool lost = false;

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(stopFd, &one, sizeof one);
      thread.join();
    }
    if (display != nullptr) XCloseDisplay(display);
    if (stopFd >= 0) close(stopFd);
  }

  const std::string* find(Atom target, std::size_t* index) const {
    for (std::size_t i = 0; i < content.size(); ++i)
      if (content[i].first == target) {
        if (index != nullptr) *index = i;
        return &content[i].second;
      }
    return nullptr;
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Obsolete requestors name no property: the target serves as one.
    reply.property = request.property != None ? request.property : request.target;

    std::size_t index = 0;
    if (request.selection != atoms.clipboard) {
      reply.property = None;
    } else if (request.target == atoms.targets) {
      std::vector<long> offered{static_cast<long>(atoms.targets), static_cast<long>(atoms.timestamp)};
      for (auto& [target, bytes] : content) offered.push_back(static_cast<long>(target));
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()),
                      static_cast<int>(offered.size()));
    } else if (request.target == atoms.timestamp) {
      long stamp = static_cast<long>(ownedAt);
      XChangeProperty(display, request.requestor, reply.property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
    } else if (const std::string* bytes = find(request.target, &index)) {
      if (bytes->size() <= kChunkBytes) {
        XChangeProperty(display, request.requestor, reply.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes->data()),
                        static_cast<int>(bytes->size()));
      } else {
        XSelectInput(display, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(bytes->size());
        XChangeProperty(display, request.requestor, reply.property, atoms.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers[{request.requestor, reply.property}] = Transfer{index, 0, Clock::now()};
      }
    } else {
      reply.property = None;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }

  // The requestor deleted the property: the next chunk, or the empty one that ends the transfer.
  void continueTransfer(const XPropertyEvent& event) {
    if (event.state != PropertyDelete) return;
    auto found = transfers.find({event.window, event.atom});
    if (found == transfers.end()) return;
    Transfer& transfer = found->second;
    const std::string& bytes = content[transfer.index].second;
    const std::size_t size = std::min(kChunkBytes, bytes.size() - transfer.offset);
    XChangeProperty(display, event.window, event.atom, content[transfer.index].first, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data() + transfer.offset),
                    static_cast<int>(size));
    transfer.offset += size;
    transfer.lastActivity = Clock::now();
    if (size == 0) transfers.erase(found);
    XFlush(display);
  }

  void run() {
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) {
          answer(event.xselectionrequest);
        } else if (event.type == SelectionClear && event.xselectionclear.selection == atoms.clipboard) {
          lost = true;
        } else if (event.type == PropertyNotify) {
          continueTransfer(event.xproperty);
        }
      }
      const auto now = Clock::now();
      std::erase_if(transfers,
                    [&](const auto& entry) { return now - entry.second.lastActivity > kTransferIdle; });
      // Another client owns the clipboard now; transfers already started are finished first.
      if (lost && transfers.empty()) return;
      pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(descriptors, 2, 1000) < 0 && errno != EINTR) return;
      if (descriptors[1].revents != 0) return;
    }
  }
};

SelectionServer::SelectionServer(std::unique_ptr<Impl> impl, Window window)
    : impl_(std::move(impl)), window_(window) {}

SelectionServer::~SelectionServer() = default;

std::unique_ptr<SelectionServer> SelectionServer::start(const std::string& displayName, Content content,
                                                        const std::function<void(Window)>& beforeOwning) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (impl->display == nullptr) return nullptr;
  impl->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Display* display = impl->display;
  impl->atoms = SelectionAtoms::intern(display);
  for (auto& [name, bytes] : content) {
    Atom target = XInternAtom(display, name.c_str(), False);
    if (target == impl->atoms.targets || target == impl->atoms.timestamp || target == impl->atoms.multiple)
      continue;
    if (impl->find(target, nullptr) != nullptr) continue;  // the first item's bytes win
    impl->content.emplace_back(target, std::move(bytes));
  }

  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  impl->window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, InputOnly,
                               CopyFromParent, CWEventMask, &attributes);
  // A real time stamp for the ownership: the time of a property change on our own window.
  XChangeProperty(display, impl->window, impl->atoms.property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  const Window window = impl->window;
  if (!waitForEvent(display, event, Clock::now() + 1s, [&](const XEvent& candidate) {
        return candidate.type == PropertyNotify && candidate.xproperty.window == window;
      }))
    return nullptr;
  impl->ownedAt = event.xproperty.time;
  beforeOwning(window);
  XSetSelectionOwner(display, impl->atoms.clipboard, window, impl->ownedAt);
  if (XGetSelectionOwner(display, impl->atoms.clipboard) != window) return nullptr;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SelectionServer>(new SelectionServer(std::move(impl), window));
}

}  // namespace glossweave::linux_desktop
