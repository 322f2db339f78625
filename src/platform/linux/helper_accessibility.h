#pragma once

// Accessibility through the accessibility helper (accessibility_helper.h): the program's side. Every
// call crosses to the helper and waits for its answer within the element's messaging time-out and
// a margin; notifications come back from the helper and are delivered on the observer's executor.
//
// The helper is started with the object (which does not wait for it) and again whenever it ends:
// what it was asked is then answered "cannot complete", its elements are no longer valid anywhere
// (nor the same as any new one), observers are made again in the new helper with their
// application-wide notifications, and the restart handler is told. A helper that keeps ending (five
// times in a minute), or whose file cannot run, is started again only after a back-off (a minute,
// then longer); one of another version (replaced by an upgrade) not in this run. Meanwhile
// accessibility is off with the reason. Each is said on standard error.

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accessibility.h"

namespace glossweave::linux_desktop {

class X11Desktop;

class HelperAccessibility final : public Accessibility {
 public:
  // `program` is the helper's executable; by default `glossweave-accessibility` in this program's
  // own folder. `desktop` turns accessibility on when the user asks for the desktop's settings; it
  // must outlive this object. Returns at once, and nothing waits for the helper: until it said how it
  // started accessibility is off, its passing fault "starting" (awaitStart() waits, off the interface
  // thread). A helper that has not greeted within 5 s of its start is ended as stuck.
  explicit HelperAccessibility(X11Desktop& desktop, std::string program = {});
  ~HelperAccessibility() override;
  HelperAccessibility(const HelperAccessibility&) = delete;
  HelperAccessibility& operator=(const HelperAccessibility&) = delete;

  // Turns AT-SPI on for the session.
  bool enable();

  // Why accessibility is off for a reason other than the desktop's switch: a localisation key
  // ("permission.accessibility_bus", "permission.accessibility_helper", and the helper's
  // "…_missing", "…_ending", "…_version" and "…_mixed"), or nothing.
  std::optional<std::string> problem() const;
  // Whether the session's switch is on (its last answer at once, once there is one).
  bool switchOn();

  // Waits until the first helper said how it started, at most until 5 s after its start (never on the
  // interface thread).
  void awaitStart();
  // The program is ending: the helper still answers, but one that ends from now on (a signal to the
  // whole process group) is neither said to have ended nor started again.
  void programEnding();
  // The settings' question as a callable for another thread: the switch (waited for the first time),
  // then awaitStart(), then whether accessibility can be used. It shares what it reads rather than
  // pointing at this object, so it may still run once this object is gone (a quit while it waits),
  // and then answers at once.
  std::function<bool()> startCheck() const;

  // The helper's process now (for tests); 0 while none runs.
  pid_t helperProcess() const;

  bool isProcessTrusted() override;
  std::optional<std::string> offReason() override { return problem(); }
  std::optional<std::string> passingFault(std::chrono::steady_clock::time_point since) override;
  void setOnRestart(std::function<void()> handler) override;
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

  struct Link;

 private:
  X11Desktop& desktop_;
  std::shared_ptr<Link> link_;
};

}  // namespace glossweave::linux_desktop
