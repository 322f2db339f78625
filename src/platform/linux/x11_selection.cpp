#include "platform/linux/x11_selection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

namespace glossweave::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Content above this size is served in INCR chunks of this size: a single property of many
// megabytes exceeds the server's request size.
constexpr std::size_t kChunkBytes = 256 * 1024;
// An INCR transfer whose requestor has not taken a chunk for this long is dropped.
constexpr auto kTransferIdle = 5s;
// A clipboard manager that already read what this program owns, asked to save it, reads something
// of it by then, or is taken to keep it by itself (some keep every copy and never answer the
// hand-over).
constexpr auto kManagerFirstRequest = 1s;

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
  std::size_t size = 0;  // of the value when only peeked at (its bytes are not read)
};

// Takes a property's value: reads at most its first `limit` bytes (in whole 32-bit units, as the
// server hands them) and deletes it, so that the rest never crosses the connection. What was read is
// added to `brought`.
std::optional<Property> takeProperty(Display* display, Window window, Atom property, std::size_t& brought,
                                     std::size_t limit = SIZE_MAX) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const std::size_t units = limit / 4 + (limit % 4 != 0 ? 1 : 0);
  const long length = static_cast<long>(std::min<std::size_t>(units, LONG_MAX / 4));
  // The server deletes a value read to its end together with the read; a value cut short is deleted
  // after it.
  const int status = XGetWindowProperty(display, window, property, 0, length, True, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
  if (status == Success && after > 0) XDeleteProperty(display, window, property);
  if (status != Success) return std::nullopt;
  Property result{type, format, {}};
  if (data != nullptr) {
    result.bytes = packItems(data, format == 0 ? 8 : format, count);
    XFree(data);
  }
  brought += result.bytes.size();
  return result;
}

// The type and byte size of a property's value, read without taking it.
std::optional<Property> peekProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  if (data != nullptr) XFree(data);
  Property result{type, format, {}};
  result.size = after;
  return result;
}

}  // namespace

SelectionAtoms SelectionAtoms::intern(Display* display) {
  const char* names[] = {"CLIPBOARD",
                         "TARGETS",
                         "MULTIPLE",
                         "TIMESTAMP",
                         "INCR",
                         "UTF8_STRING",
                         "ATOM",
                         "INTEGER",
                         "GLOSSWEAVE_SELECTION",
                         "TEXT",
                         "STRING",
                         "text/plain;charset=utf-8",
                         "CLIPBOARD_MANAGER",
                         "SAVE_TARGETS"};
  constexpr int count = sizeof names / sizeof names[0];
  Atom atoms[count] = {};
  XInternAtoms(display, const_cast<char**>(names), count, False, atoms);
  return {atoms[0], atoms[1], atoms[2], atoms[3],  atoms[4],  atoms[5],  atoms[6],
          atoms[7], atoms[8], atoms[9], atoms[10], atoms[11], atoms[12], atoms[13]};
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

// --- SelectionReader ------------------------------------------------------------------------------

struct SelectionReader::Impl {
  // Reads cycle through this many properties; one is used again only when its transfer is over.
  static constexpr int kProperties = 32;
  // A transfer being drained whose owner sends nothing for this long is forgotten.
  static constexpr auto kDrainIdle = 5s;
  // How long a reader that closes lets the transfers it lets go by finish first.
  static constexpr auto kDrainAtClose = 1s;

  Display* display = nullptr;
  Window window = None;
  SelectionAtoms atoms{};
  std::vector<Atom> properties;
  std::size_t nextProperty = 0;

  struct Drain {
    Atom property;
    Clock::time_point lastActivity;
    bool incr = false;    // an INCR transfer: read on to its empty chunk
    Window owner = None;  // the selection's owner when it was asked
  };
  std::mutex mutex;  // the connection and everything below
  std::condition_variable wake;
  std::vector<Drain> draining;
  std::size_t mostHeld = 0;
  // The bytes of values read off the server since the reader was opened.
  std::size_t brought = 0;
  // The owner the current read asked.
  Window asked = None;
  bool stopping = false;
  int stopFd = -1;
  std::thread drainThread;

  ~Impl() {
    if (drainThread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      wake.notify_all();
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(stopFd, &one, sizeof one);
      drainThread.join();
    }
    if (display != nullptr) {
      // An owner such as xclip waits for each piece of an INCR transfer to be deleted, and is told
      // nothing when the requestor's window goes with the connection: it would wait for ever, and
      // answer no one meanwhile. What is being let go by is let finish first, for a bounded while.
      const auto deadline = Clock::now() + kDrainAtClose;
      for (;;) {
        serviceQueued();
        const int left = remainingMilliseconds(deadline);
        if (draining.empty() || left <= 0) break;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        if (poll(&descriptor, 1, left) < 0 && errno != EINTR) break;
      }
      XCloseDisplay(display);
    }
    if (stopFd >= 0) close(stopFd);
  }

  bool isDraining(Atom property) const {
    return std::ranges::any_of(draining, [&](const Drain& drain) { return drain.property == property; });
  }

  void abandon(Atom property, bool incr) {
    if (!isDraining(property)) draining.push_back({property, Clock::now(), incr, asked});
    wake.notify_all();
  }

  // Owners such as xclip serve one INCR transfer at a time and drop the requests that come
  // meanwhile: a transfer being drained is let finish before the next request to the same owner,
  // until `deadline`. One of another owner (the clipboard changed hands since) holds up nothing.
  void finishDrains(Clock::time_point deadline, Window owner) {
    auto busy = [&] {
      return std::ranges::any_of(draining,
                                 [&](const Drain& drain) { return drain.incr && drain.owner == owner; });
    };
    for (;;) {
      serviceQueued();
      if (!busy()) return;
      const int left = remainingMilliseconds(deadline);
      if (left <= 0) return;
      pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
      if (poll(&descriptor, 1, left) < 0 && errno != EINTR) return;
    }
  }

  // An event that is not the answer the current read waits for: the next piece of a transfer
  // being drained, or something stale, which is dropped.
  void service(const XEvent& event) {
    if (event.type != PropertyNotify || event.xproperty.window != window ||
        event.xproperty.state != PropertyNewValue)
      return;
    auto found = std::ranges::find_if(
        draining, [&](const Drain& drain) { return drain.property == event.xproperty.atom; });
    if (found == draining.end()) return;
    // Only its type and size are read: deleting the value is what lets the owner go on, and the
    // bytes of a transfer given up on are not brought over.
    auto piece = peekProperty(display, window, found->property);
    if (!piece || piece->type == None) return;  // already taken: a stale notification
    XDeleteProperty(display, window, found->property);
    XFlush(display);
    found->lastActivity = Clock::now();
    if (piece->type == atoms.incr) {
      found->incr = true;
      return;
    }
    // A plain late answer, or the empty chunk that ends an INCR transfer: the property is free.
    if (piece->size == 0 || !found->incr) draining.erase(found);
  }

  void serviceQueued() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      service(event);
    }
    const auto now = Clock::now();
    std::erase_if(draining, [&](const Drain& drain) { return now - drain.lastActivity > kDrainIdle; });
  }

  // The next event matching `match` before `deadline`; every other event is serviced.
  bool next(XEvent& event, Clock::time_point deadline, const std::function<bool(const XEvent&)>& match) {
    for (;;) {
      while (XPending(display) > 0) {
        XNextEvent(display, &event);
        if (match(event)) return true;
        service(event);
      }
      const int left = remainingMilliseconds(deadline);
      if (left <= 0) return false;
      pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
      if (poll(&descriptor, 1, left) < 0 && errno != EINTR) return false;
    }
  }

  Atom pickProperty() {
    for (int tries = 0; tries < kProperties; ++tries) {
      const Atom property = properties[nextProperty];
      nextProperty = (nextProperty + 1) % properties.size();
      if (!isDraining(property)) return property;
    }
    return None;
  }

  void runDrains() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait(lock, [&] { return stopping || !draining.empty(); });
      if (stopping) return;
      lock.unlock();
      pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {stopFd, POLLIN, 0}};
      poll(descriptors, 2, 100);
      lock.lock();
      serviceQueued();
    }
  }
};

SelectionReader::SelectionReader(std::unique_ptr<Impl> impl, const SelectionAtoms& atoms)
    : impl_(std::move(impl)), atoms_(atoms) {}

SelectionReader::~SelectionReader() = default;

std::unique_ptr<SelectionReader> SelectionReader::open(const std::string& displayName,
                                                       const std::string& selection) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (impl->display == nullptr) return nullptr;
  impl->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Display* display = impl->display;
  impl->atoms = SelectionAtoms::intern(display);
  if (selection != "CLIPBOARD") impl->atoms.clipboard = XInternAtom(display, selection.c_str(), False);
  std::vector<std::string> names;
  for (int i = 0; i < Impl::kProperties; ++i) names.push_back("GLOSSWEAVE_SELECTION_" + std::to_string(i));
  std::vector<char*> pointers;
  for (auto& name : names) pointers.push_back(name.data());
  impl->properties.resize(names.size());
  XInternAtoms(display, pointers.data(), static_cast<int>(pointers.size()), False, impl->properties.data());
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  impl->window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, InputOnly,
                               CopyFromParent, CWEventMask, &attributes);
  XSync(display, False);
  Impl* raw = impl.get();
  impl->drainThread = std::thread([raw] { raw->runDrains(); });
  const SelectionAtoms atoms = impl->atoms;
  return std::unique_ptr<SelectionReader>(new SelectionReader(std::move(impl), atoms));
}

bool SelectionReader::hasOwner() {
  std::lock_guard lock(impl_->mutex);
  return XGetSelectionOwner(impl_->display, atoms_.clipboard) != None;
}

Atom SelectionReader::atom(const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  return XInternAtom(impl_->display, name.c_str(), False);
}

std::optional<std::string> SelectionReader::atomName(Atom atom) {
  std::lock_guard lock(impl_->mutex);
  char* name = XGetAtomName(impl_->display, atom);
  if (name == nullptr) return std::nullopt;
  std::string result = name;
  XFree(name);
  return result;
}

std::size_t SelectionReader::mostBytesHeld() {
  std::lock_guard lock(impl_->mutex);
  return impl_->mostHeld;
}

std::size_t SelectionReader::bytesBroughtOver() {
  std::lock_guard lock(impl_->mutex);
  return impl_->brought;
}

std::size_t SelectionReader::drainingTransfers() {
  std::lock_guard lock(impl_->mutex);
  impl_->serviceQueued();
  return impl_->draining.size();
}

std::optional<SelectionData> SelectionReader::read(Atom target, const Limits& limits, bool* refused) {
  if (refused != nullptr) *refused = false;
  std::lock_guard lock(impl_->mutex);
  Impl& self = *impl_;
  Display* display = self.display;
  const Window window = self.window;
  auto stepDeadline = [&] { return std::min(Clock::now() + limits.step, limits.deadline); };
  const Window owner = XGetSelectionOwner(display, atoms_.clipboard);
  if (owner == None) return std::nullopt;
  self.finishDrains(stepDeadline(), owner);
  self.asked = owner;
  const Atom property = self.pickProperty();
  if (property == None) return std::nullopt;
  XDeleteProperty(display, window, property);
  XConvertSelection(display, atoms_.clipboard, target, property, window, CurrentTime);
  XFlush(display);

  XEvent event;
  if (!self.next(event, stepDeadline(), [&](const XEvent& candidate) {
        return candidate.type == SelectionNotify && candidate.xselection.requestor == window &&
               candidate.xselection.selection == atoms_.clipboard && candidate.xselection.target == target &&
               (candidate.xselection.property == property || candidate.xselection.property == None);
      })) {
    // The answer may still come, into this property: it is taken and dropped when it does.
    self.abandon(property, false);
    return std::nullopt;
  }
  // A refusal: property None, or an answer that names the property but puts nothing there.
  if (event.xselection.property == None) {
    if (refused != nullptr) *refused = true;
    return std::nullopt;
  }

  // An answer over the maximum is never transferred: the time and memory that takes are what the
  // maximum bounds.
  auto answer = peekProperty(display, window, property);
  if (answer && answer->type == None && refused != nullptr) *refused = true;
  if (!answer || answer->type == None) return std::nullopt;
  if (answer->type != atoms_.incr && answer->size > limits.maximumBytes) {
    XDeleteProperty(display, window, property);
    XFlush(display);
    return std::nullopt;
  }
  // A reader that needs only to know the content is longer than `enough` reads no further than that:
  // a byte past what it holds.
  auto wanted = [&](std::size_t held) {
    const std::size_t left = limits.enough - held;
    return left == SIZE_MAX ? left : left + 1;
  };
  auto first = takeProperty(display, window, property, self.brought, wanted(0));
  XFlush(display);
  if (!first || first->type == None) return std::nullopt;
  if (first->type != atoms_.incr) {
    if (first->bytes.size() > limits.maximumBytes) return std::nullopt;
    self.mostHeld = std::max(self.mostHeld, first->bytes.size());
    return SelectionData{first->type, first->format, std::move(first->bytes)};
  }

  // INCR: taking (deleting) the announcement asks for the first chunk; each chunk is taken in turn
  // until an empty one ends the transfer. The announcement names a lower bound of the size.
  std::uint32_t announced = 0;
  if (first->bytes.size() >= sizeof announced) std::memcpy(&announced, first->bytes.data(), sizeof announced);
  if (announced > limits.maximumBytes) {
    self.abandon(property, true);
    return std::nullopt;
  }
  SelectionData data;
  data.bytes.reserve(announced);
  // Each chunk must come within a step, and the whole transfer within a few of them, so that an
  // owner trickling tiny chunks cannot hold the caller.
  const auto overall = std::min(Clock::now() + 4 * limits.step, limits.deadline);
  for (;;) {
    const auto chunkDeadline = std::min(stepDeadline(), overall);
    const bool more = self.next(event, chunkDeadline, [&](const XEvent& candidate) {
      return candidate.type == PropertyNotify && candidate.xproperty.window == window &&
             candidate.xproperty.atom == property && candidate.xproperty.state == PropertyNewValue;
    });
    if (!more) {
      self.abandon(property, true);
      return std::nullopt;
    }
    // The chunk is looked at before it is taken. One that arrived past the deadline, or would take
    // the data over the maximum, is not transferred: it is deleted, so that the owner goes on, and
    // the rest of the transfer is drained.
    auto waiting = peekProperty(display, window, property);
    // The notification of a value already taken (the announcement's own, or one the owner
    // replaced before we looked): the next one follows.
    if (waiting && waiting->type == None) continue;
    if (waiting && waiting->size == 0) {
      XDeleteProperty(display, window, property);
      XFlush(display);
      return data;
    }
    if (!waiting || Clock::now() >= overall || waiting->size > limits.maximumBytes - data.bytes.size()) {
      XDeleteProperty(display, window, property);
      XFlush(display);
      self.abandon(property, true);
      return std::nullopt;
    }
    // The chunk that takes the data past what the reader needs is read only that far; the rest of
    // the transfer is let go by without being brought over.
    auto chunk = takeProperty(display, window, property, self.brought, wanted(data.bytes.size()));
    XFlush(display);
    if (!chunk) {
      self.abandon(property, true);
      return std::nullopt;
    }
    if (chunk->type == None) continue;
    if (chunk->bytes.empty()) return data;
    // The owner may have replaced the chunk since it was measured.
    if (chunk->bytes.size() > limits.maximumBytes - data.bytes.size()) {
      self.abandon(property, true);
      return std::nullopt;
    }
    data.type = chunk->type;
    data.format = chunk->format;
    data.bytes += chunk->bytes;
    self.mostHeld = std::max(self.mostHeld, data.bytes.size());
    if (data.bytes.size() > limits.enough) {
      self.abandon(property, true);
      return data;
    }
  }
}

// --- SelectionServer ------------------------------------------------------------------------------

namespace {

// UTF-8 text as Latin-1 (what STRING holds), when every character is one.
std::optional<std::string> latin1(const std::string& utf8) {
  std::string result;
  result.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      result.push_back(static_cast<char>(byte));
    } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      result.push_back(
          static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace

struct SelectionServer::Impl {
  // One target offered: the property type its answer carries and its bytes (shared between the
  // names of the same text).
  struct Offer {
    Atom target;
    Atom type;
    std::shared_ptr<const std::string> bytes;
  };

  Display* display = nullptr;
  Window window = None;
  SelectionAtoms atoms{};
  Time ownedAt = CurrentTime;
  std::vector<Offer> content;
  int stopFd = -1;
  std::thread thread;

  struct Transfer {
    std::size_t index = 0;
    std::size_t offset = 0;
    Clock::time_point lastActivity;
  };
  std::map<std::pair<Window, Atom>, Transfer> transfers;
  bool lost = false;
  // The windows that read this content so far (the first few).
  std::set<Window> readers;
  std::atomic<bool> ended{false};

  ~Impl() {
    stopThread();
    if (display != nullptr) XCloseDisplay(display);
    if (stopFd >= 0) close(stopFd);
  }

  void stopThread() {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(stopFd, &one, sizeof one);
    thread.join();
  }

  const Offer* find(Atom target, std::size_t* index) const {
    for (std::size_t i = 0; i < content.size(); ++i)
      if (content[i].target == target) {
        if (index != nullptr) *index = i;
        return &content[i];
      }
    return nullptr;
  }

  void offer(Atom target, Atom type, std::shared_ptr<const std::string> bytes) {
    if (target == None || target == atoms.targets || target == atoms.timestamp || target == atoms.multiple ||
        target == atoms.saveTargets)
      return;
    if (find(target, nullptr) != nullptr) return;  // the first item's bytes win
    content.push_back({target, type, std::move(bytes)});
  }

  // UTF-8 text under every name X11 programs ask for, where the content does not name it itself.
  void offerTextAliases() {
    const Offer* text = find(atoms.plainText, nullptr);
    if (text == nullptr) text = find(atoms.utf8String, nullptr);
    if (text == nullptr) return;
    const auto bytes = text->bytes;
    offer(atoms.utf8String, atoms.utf8String, bytes);
    offer(atoms.text, atoms.utf8String, bytes);
    if (auto narrow = latin1(*bytes))
      offer(atoms.string, atoms.string, std::make_shared<const std::string>(std::move(*narrow)));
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
    // A new request into the same property ends whatever transfer went there before: its rest
    // must never land in the new answer.
    transfers.erase({request.requestor, reply.property});

    std::size_t index = 0;
    if (request.selection != atoms.clipboard) {
      reply.property = None;
    } else if (request.target == atoms.targets) {
      std::vector<long> offered{static_cast<long>(atoms.targets), static_cast<long>(atoms.timestamp)};
      for (const Offer& item : content) offered.push_back(static_cast<long>(item.target));
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()),
                      static_cast<int>(offered.size()));
    } else if (request.target == atoms.timestamp) {
      long stamp = static_cast<long>(ownedAt);
      XChangeProperty(display, request.requestor, reply.property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
    } else if (const Offer* item = find(request.target, &index)) {
      const std::string& bytes = *item->bytes;
      if (bytes.size() <= kChunkBytes) {
        XChangeProperty(display, request.requestor, reply.property, item->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      } else {
        XSelectInput(display, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(bytes.size());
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
    const Offer& item = content[transfer.index];
    const std::string& bytes = *item.bytes;
    const std::size_t size = std::min(kChunkBytes, bytes.size() - transfer.offset);
    XChangeProperty(display, event.window, event.atom, item.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data() + transfer.offset),
                    static_cast<int>(size));
    transfer.offset += size;
    transfer.lastActivity = Clock::now();
    if (size == 0) transfers.erase(found);
    XFlush(display);
  }

  // The process that made `window`, as the server knows it; 0 when it cannot tell.
  pid_t processOf(Window window) {
    XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    pid_t pid = 0;
    if (XResQueryClientIds(display, 1, &query, &count, &ids) == Success) {
      for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(count, ids);
    }
    return std::max<pid_t>(pid, 0);
  }

  void handle(XEvent& event) {
    if (event.type == SelectionRequest) {
      // Who has read this content (a clipboard manager that has may keep it by itself at the end):
      // the requestor's window, asked about only at the end, so that answering waits on no round trip.
      if (readers.size() < 16) readers.insert(event.xselectionrequest.requestor);
      answer(event.xselectionrequest);
    } else if (event.type == SelectionClear && event.xselectionclear.selection == atoms.clipboard) {
      lost = true;
    } else if (event.type == PropertyNotify) {
      continueTransfer(event.xproperty);
    }
  }

  void dropIdleTransfers() {
    const auto now = Clock::now();
    std::erase_if(transfers,
                  [&](const auto& entry) { return now - entry.second.lastActivity > kTransferIdle; });
  }

  void run() {
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      dropIdleTransfers();
      // Another client owns the clipboard now; transfers already started are finished first.
      if (lost && transfers.empty()) return;
      pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(descriptors, 2, 1000) < 0 && errno != EINTR) return;
      if (descriptors[1].revents != 0) return;
    }
  }

  // On the caller's thread, once the serving thread has stopped.
  bool handOver(Clock::time_point deadline) {
    if (lost || XGetSelectionOwner(display, atoms.clipboard) != window) return false;
    if (XGetSelectionOwner(display, atoms.clipboardManager) == None) return false;
    // The targets to save, as the manager's protocol allows: everything offered.
    std::vector<long> targets;
    for (const Offer& item : content) targets.push_back(static_cast<long>(item.target));
    XChangeProperty(display, window, atoms.saveTargets, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    XConvertSelection(display, atoms.clipboardManager, atoms.saveTargets, atoms.saveTargets, window, ownedAt);
    XFlush(display);
    // A manager that saves starts by reading what is offered; only its own requests count (a paste
    // by another program meanwhile does not). One that already read this content before and has
    // asked for nothing a moment after the hand-over keeps it by itself (xfce4-clipman never answers
    // the hand-over): the program does not wait the whole bound for it. One that has not read it
    // yet is waited for to the bound: it may start late on a loaded machine.
    const pid_t manager = processOf(XGetSelectionOwner(display, atoms.clipboardManager));
    const bool heldAlready = manager > 0 && std::ranges::any_of(readers, [&](Window reader) {
                               return processOf(reader) == manager;
                             });
    const Clock::time_point firstRequestBy = std::min(deadline, Clock::now() + kManagerFirstRequest);
    bool reading = false;
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionNotify && event.xselection.selection == atoms.clipboardManager &&
            event.xselection.requestor == window)
          return event.xselection.property != None;
        if (event.type == SelectionRequest && manager > 0 &&
            processOf(event.xselectionrequest.requestor) == manager)
          reading = true;
        handle(event);
      }
      dropIdleTransfers();
      if (heldAlready && !reading && Clock::now() >= firstRequestBy) return false;
      const int left = remainingMilliseconds(reading || !heldAlready ? deadline : firstRequestBy);
      if (left <= 0) return false;
      pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
      if (poll(&descriptor, 1, left) < 0 && errno != EINTR) return false;
    }
  }
};

SelectionServer::SelectionServer(std::unique_ptr<Impl> impl, Window window)
    : impl_(std::move(impl)), window_(window) {}

SelectionServer::~SelectionServer() = default;

bool SelectionServer::hasEnded() const {
  return impl_->ended;
}

bool SelectionServer::handOverToManager(std::chrono::milliseconds timeout) {
  impl_->stopThread();
  return impl_->handOver(Clock::now() + timeout);
}

std::unique_ptr<SelectionServer> SelectionServer::start(
    const std::string& displayName, Content content, const std::function<void(Window, Time)>& beforeOwning) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (impl->display == nullptr) return nullptr;
  impl->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Display* display = impl->display;
  impl->atoms = SelectionAtoms::intern(display);
  // All names in one round trip: this runs on the caller's thread (the main one for the popup's Copy).
  std::vector<char*> names;
  for (auto& entry : content) names.push_back(entry.target.data());
  std::vector<Atom> targets(names.size(), None);
  if (!names.empty())
    XInternAtoms(display, names.data(), static_cast<int>(names.size()), False, targets.data());
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Atom target = targets[i];
    // Each target is answered in the type its content came in; without one, a TEXT answer is UTF-8
    // text and every other target is answered in a type of its own name.
    Atom type = target == impl->atoms.text ? impl->atoms.utf8String : target;
    if (!content[i].type.empty()) type = XInternAtom(display, content[i].type.c_str(), False);
    impl->offer(target, type, std::make_shared<const std::string>(std::move(content[i].bytes)));
  }
  impl->offerTextAliases();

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
  beforeOwning(window, impl->ownedAt);
  XSetSelectionOwner(display, impl->atoms.clipboard, window, impl->ownedAt);
  if (XGetSelectionOwner(display, impl->atoms.clipboard) != window) return nullptr;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    raw->run();
    raw->ended = true;
  });
  return std::unique_ptr<SelectionServer>(new SelectionServer(std::move(impl), window));
}

}  // namespace glossweave::linux_desktop
