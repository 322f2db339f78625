#pragma once

// Accessibility through the accessibility helper (accessibility_helper.h): the program's side. Every
// call crosses to the helper and waits for its answer within the element's messaging time-out and
// a margin; notifications come back from the helper and are delivered on the observer's executor.
//
// The helper is started with the object and again whenever it ends: what it was asked is then
// answered "cannot complete", its elements are no longer valid, and observers are made again in the
// new helper with their application-wide notifications. A helper that keeps ending (five times in a
// minute) is not started again, and accessibility is off for the rest of the run. Each is said once
// on standard error.

#include <sys/types.h>
#include <cstdint>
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
  // must outlive this object. Returns once the helper said how it started (at most 5 s).
  explicit HelperAccessibility(X11Desktop& desktop, std::string program = {});
  ~HelperAccessibility() override;
  HelperAccessibility(const HelperAccessibility&) = delete;
  HelperAccessibility& operator=(const HelperAccessibility&) = delete;

  // Turns AT-SPI on for the session.
  bool enable();

  // Why accessibility is off for a reason other than the desktop's switch: a localisation key
  // ("permission.accessibility_bus", "permission.accessibility_helper"), or nothing.
  std::optional<std::string> problem() const;

  // The helper's process now (for tests); 0 while none runs.
  pid_t helperProcess() const;

  bool isProcessTrusted() override;
  std::optional<std::string> offReason() override { return problem(); }
  AXElement applicationElement(std::int32_t processIdentifier) override;
  AXError setMessagingTimeout(const AXElement& element, float seconds) override;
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
