#pragma once

// Accessibility over AT-SPI2: other applications' element trees, read through libatspi on a thread
// of its own that also receives their events.
//
// The desktop's terms map onto AT-SPI as follows. Trust is AT-SPI being enabled on the session bus
// (org.a11y.Status.IsEnabled), and the manual-accessibility switch turns it on. Roles become the
// desktop's role names: text and entry fields are text fields (text areas when multi-line), a
// password field is a text field whose subrole is the secure one, documents are web areas, labels
// static text. Ranges come from the Text interface, a field is settable when it is editable and
// not read-only. The focused element is the last one a focus event named (still focused), or is
// found by a bounded search of the active window. An element's identity is its bus name and path.
// The Copy menu item is the one whose key binding is Ctrl+C, pressed through its action.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace glossweave::linux_desktop {

class X11Desktop;

// Who an AT-SPI element is: its process, whether the handle stands for the application as a whole,
// and its bus name and path (empty for an application).
struct AtspiIdentity {
  std::int32_t pid = 0;
  bool application = false;
  std::string key;
};

// Whether two identities name the same element: an application matches its own root element.
bool sameAtspiElement(const AtspiIdentity& a, const AtspiIdentity& b);

// Whether AT-SPI events stand for the notification of this name (focus, window, selection, gone).
bool isKnownAtspiNotification(std::string_view name);

class AtspiAccessibility final : public Accessibility {
 public:
  // Starts the AT-SPI thread, which owns and runs GLib's default main context, where libatspi serves
  // every connection it makes. `otherLoop` names another loop of the process that runs that context
  // (none for a program whose interface loop is not GLib's): accessibility then stays off. `desktop`
  // names the active application and activates windows; it must outlive this object.
  explicit AtspiAccessibility(X11Desktop& desktop,
                              const std::optional<std::string>& otherLoop = std::nullopt);
  ~AtspiAccessibility() override;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  // Turns AT-SPI on for the session (applications started from then on are accessible).
  bool enable();

  // Whether accessibility is off because the AT-SPI thread could not own GLib's default context
  // (said once on standard error when it was started).
  bool defaultContextConflict() const;
  // Whether libatspi started on a reachable accessibility bus and still has it.
  bool available() const;

  // The identity of one of this object's element handles; nothing for a handle of another kind.
  static std::optional<AtspiIdentity> identityOf(const AXElement& element);

  bool isProcessTrusted() override;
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

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace glossweave::linux_desktop
