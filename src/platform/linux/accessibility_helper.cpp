#include "platform/linux/accessibility_helper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/threaded_executor.h"
#include "base/worker_pool.h"
#include "platform/linux/accessibility_wire.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_desktop.h"

namespace glossweave::linux_desktop {
namespace {

using wire::Kind;
using wire::Operation;

// How long the connection to the accessibility bus may take before the program is told it waits.
constexpr auto kBusWaitNotice = std::chrono::seconds(1);

class Server {
 public:
  Server(int fd, AtspiAccessibility* accessibility, ThreadedExecutor& events)
      : fd_(fd), accessibility_(accessibility), events_(events) {}

  void send(std::string frame) {
    std::lock_guard lock(writeMutex_);
    // A program that is gone ends the helper through the reading side.
    (void)wire::writeFrame(fd_, frame);
  }

  void hello(HelperStatus status) {
    wire::Writer frame(Kind::hello);
    frame.u8(static_cast<std::uint8_t>(status)).u32(kHelperProtocolVersion);
    send(std::move(frame).finish());
  }

  // One frame from the program. Calls run on workers: one that waits on a slow application never
  // holds up the others (the AT-SPI thread serialises what must be).
  void received(std::string payload) {
    wire::Reader reader(payload);
    const auto kind = static_cast<Kind>(reader.u8());
    if (kind == Kind::release) {
      const std::uint64_t number = reader.u64();
      std::lock_guard lock(mutex_);
      elements_.erase(number);
    } else if (kind == Kind::dropObserver) {
      const std::uint64_t number = reader.u64();
      AXObserver observer;
      {
        std::lock_guard lock(mutex_);
        if (auto found = observers_.find(number); found != observers_.end()) {
          observer = std::move(found->second);
          observers_.erase(found);
        }
      }
      if (observer && accessibility_ != nullptr) accessibility_->unschedule(observer);
    } else if (kind == Kind::request) {
      WorkerPool::shared().submit([this, payload = std::move(payload)] { answer(payload); });
    }
  }

 private:
  AXElement handleOf(const wire::Element& element) {
    AXElement handle;
    if (element.application) {
      handle = accessibility_->applicationElement(element.pid);
    } else {
      std::lock_guard lock(mutex_);
      if (auto found = elements_.find(element.number); found != elements_.end()) handle = found->second;
    }
    if (handle)
      accessibility_->setMessagingTimeout(handle, static_cast<float>(element.timeoutMilliseconds) / 1000.0f);
    return handle;
  }

  // The crossing form of a handle; the helper keeps it under its number until the program releases it.
  wire::Element crossing(const AXElement& handle) {
    const auto identity = AtspiAccessibility::identityOf(handle);
    if (!identity) return {};
    wire::Element element{0, identity->pid, identity->application, identity->key, 0};
    if (!identity->application) {
      std::lock_guard lock(mutex_);
      element.number = ++nextNumber_;
      elements_.emplace(element.number, handle);
    }
    return element;
  }

  void answer(const std::string& payload) {
    wire::Reader reader(payload);
    reader.u8();  // the kind
    const std::uint64_t call = reader.u64();
    const auto operation = static_cast<Operation>(reader.u8());
    wire::Writer reply(Kind::reply);
    reply.u64(call);
    auto error = [&](AXError code) { reply.i32(static_cast<std::int32_t>(code)); };
    // A malformed request is answered, so the caller does not wait out its time.
    auto elementArgument = [&]() -> AXElement {
      const wire::Element element = reader.element();
      return reader.failed() ? nullptr : handleOf(element);
    };
    switch (operation) {
      case Operation::copyAttribute: {
        const AXElement element = elementArgument();
        const auto attribute = static_cast<AXAttribute>(reader.i32());
        if (!element || reader.failed()) {
          error(AXError::invalidUIElement);
          break;
        }
        const AXResult<AXValue> value = accessibility_->copyAttribute(element, attribute);
        if (!value) {
          error(value.error());
          break;
        }
        error(AXError::success);
        reply.value(*value, [this](const AXElement& handle) { return crossing(handle); });
        break;
      }
      case Operation::isAttributeSettable: {
        const AXElement element = elementArgument();
        const auto attribute = static_cast<AXAttribute>(reader.i32());
        if (!element || reader.failed()) {
          error(AXError::invalidUIElement);
          break;
        }
        const AXResult<bool> settable = accessibility_->isAttributeSettable(element, attribute);
        error(settable ? AXError::success : settable.error());
        reply.boolean(settable.value_or(false));
        break;
      }
      case Operation::setAttribute: {
        const AXElement element = elementArgument();
        const auto attribute = static_cast<AXAttribute>(reader.i32());
        const AXValue value =
            reader.value([this](const wire::Element& crossed) { return handleOf(crossed); });
        if (!element || reader.failed()) {
          error(AXError::invalidUIElement);
          break;
        }
        error(accessibility_->setAttribute(element, attribute, value));
        break;
      }
      case Operation::performAction: {
        const AXElement element = elementArgument();
        const auto action = static_cast<AXAction>(reader.i32());
        if (!element || reader.failed()) {
          error(AXError::invalidUIElement);
          break;
        }
        error(accessibility_->performAction(element, action));
        break;
      }
      case Operation::isRegistered: {
        const std::int32_t pid = reader.i32();
        const std::optional<bool> registered =
            reader.failed() ? std::nullopt : accessibility_->isRegistered(pid);
        error(registered ? AXError::success : AXError::cannotComplete);
        reply.boolean(registered.value_or(false));
        break;
      }
      case Operation::createObserver: {
        const std::int32_t pid = reader.i32();
        std::uint64_t number = 0;
        {
          std::lock_guard lock(mutex_);
          number = ++nextNumber_;
        }
        auto observer = accessibility_->createObserver(
            pid, [this, number](const AXElement& element, const std::string& notification) {
              wire::Writer event(Kind::event);
              event.u64(number).element(crossing(element)).text(notification);
              send(std::move(event).finish());
            });
        if (!observer) {
          error(observer.error());
          reply.u64(0);
          break;
        }
        accessibility_->schedule(*observer, events_.ref());
        {
          std::lock_guard lock(mutex_);
          observers_.emplace(number, *observer);
        }
        error(AXError::success);
        reply.u64(number);
        break;
      }
      case Operation::addNotification:
      case Operation::removeNotification: {
        const std::uint64_t number = reader.u64();
        const AXElement element = elementArgument();
        const std::string notification = reader.text();
        AXObserver observer;
        {
          std::lock_guard lock(mutex_);
          if (auto found = observers_.find(number); found != observers_.end()) observer = found->second;
        }
        if (!observer) {
          error(AXError::invalidUIElementObserver);
        } else if (!element || reader.failed()) {
          error(AXError::invalidUIElement);
        } else if (operation == Operation::addNotification) {
          error(accessibility_->addNotification(observer, element, notification));
        } else {
          error(accessibility_->removeNotification(observer, element, notification));
        }
        break;
      }
      default:
        error(AXError::illegalArgument);
        break;
    }
    send(std::move(reply).finish());
  }

  const int fd_;
  AtspiAccessibility* const accessibility_;
  ThreadedExecutor& events_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::uint64_t nextNumber_ = 0;
  std::unordered_map<std::uint64_t, AXElement> elements_;
  std::unordered_map<std::uint64_t, AXObserver> observers_;
};

}  // namespace

void runAccessibilityHelper(int fd, std::optional<std::uint32_t> programVersion) {
  if (programVersion != kHelperProtocolVersion) {
    // A program of another version (an upgrade replaced this file under it) would misread what is
    // served: it is told so, and nothing else is done until it closes its end.
    std::fprintf(stderr, "glossweave-accessibility: the program speaks version %s, this helper %u\n",
                 programVersion ? std::to_string(*programVersion).c_str() : "1", kHelperProtocolVersion);
    wire::Writer frame(Kind::hello);
    frame.u8(static_cast<std::uint8_t>(HelperStatus::versionMismatch)).u32(kHelperProtocolVersion);
    (void)wire::writeFrame(fd, std::move(frame).finish());
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
    }
    ::_exit(0);
  }
  // A bus that does not answer at once (a login under load, a stalled bus daemon) holds the
  // connection up, for as long as its own time-outs: after a moment the program is told that this
  // helper is alive and waiting for the bus, so that it is not taken for a stuck one.
  std::mutex connecting;
  std::condition_variable connectedChanged;
  bool connected = false;
  std::thread notice([&] {
    std::unique_lock lock(connecting);
    if (connectedChanged.wait_for(lock, kBusWaitNotice, [&] { return connected; })) return;
    wire::Writer frame(Kind::hello);
    frame.u8(static_cast<std::uint8_t>(HelperStatus::waitingForBus)).u32(kHelperProtocolVersion);
    (void)wire::writeFrame(fd, std::move(frame).finish());
  });
  // Observers' notifications are written from here, in the order AT-SPI sent them.
  auto* events = new ThreadedExecutor;
  // Only asked (the active window, activating one): the helper listens to no input of the user's.
  auto x11 = X11Desktop::open(*events, {}, X11Desktop::Listening::none);
  std::unique_ptr<AtspiAccessibility> accessibility;
  HelperStatus status = HelperStatus::noDisplay;
  if (x11) {
    accessibility = std::make_unique<AtspiAccessibility>(**x11);
    status = accessibility->available()                ? HelperStatus::running
             : accessibility->defaultContextConflict() ? HelperStatus::defaultContextTaken
                                                       : HelperStatus::busUnavailable;
  } else {
    std::fprintf(stderr, "glossweave-accessibility: %s\n", x11.error().c_str());
  }
  {
    std::lock_guard lock(connecting);
    connected = true;
  }
  connectedChanged.notify_all();
  notice.join();
  // Never destroyed: calls may still be running on workers when the program goes, and the process
  // ends then without tearing anything down.
  auto* server = new Server(fd, status == HelperStatus::running ? accessibility.get() : nullptr, *events);
  server->hello(status);
  wire::FrameBuffer frames;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    frames.append(buffer, static_cast<std::size_t>(count));
    while (std::optional<std::string> payload = frames.next()) {
      if (status == HelperStatus::running) server->received(std::move(*payload));
    }
    if (frames.broken()) break;
  }
  // The program closed its end (or died): nothing here is worth a tidy end, and the accessibility
  // bus forgets this client with its connection.
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace glossweave::linux_desktop
