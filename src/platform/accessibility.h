#pragma once

// The accessibility interface of the desktop: other applications' element trees, read and changed
// through attributes and actions, and observers of their notifications.
//
// Elements are opaque handles made by the backend; two handles may name the same element, which
// only sameElement() can tell. Every call on another application's element is bounded by the
// messaging time-out last set on it; a call that runs out of time answers AXError::cannotComplete.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/executor.h"

namespace glossweave {

// The error codes of accessibility calls.
enum class AXError : std::int32_t {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidUIElement = -25202,
  invalidUIElementObserver = -25203,
  cannotComplete = -25204,
  attributeUnsupported = -25205,
  actionUnsupported = -25206,
  notificationUnsupported = -25207,
  notImplemented = -25208,
  notificationAlreadyRegistered = -25209,
  notificationNotRegistered = -25210,
  apiDisabled = -25211,
  noValue = -25212,
  parameterizedAttributeUnsupported = -25213,
  notEnoughPrecision = -25214,
};

// The attributes this application reads or writes.
enum class AXAttribute {
  role,
  subrole,
  value,
  selectedText,
  selectedTextRange,
  selectedTextRanges,
  focusedUIElement,
  focusedWindow,
  mainWindow,
  window,
  main,
  frontmost,
  manualAccessibility,
  menuBar,
  children,
  enabled,
  menuItemCmdChar,
  menuItemCmdModifiers,
};

enum class AXAction { raise, press };

// An opaque element handle; the backend derives its own.
class AXElementHandle {
 public:
  virtual ~AXElementHandle() = default;
};
using AXElement = std::shared_ptr<AXElementHandle>;

// One text range (a location and a length, in characters).
struct AXRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  friend bool operator==(const AXRange&, const AXRange&) = default;
};

// An attribute value. `std::monostate` is a successful read without a value.
struct AXValue;
using AXArray = std::vector<AXValue>;
struct AXValue {
  std::variant<std::monostate, bool, std::int64_t, std::string, AXElement, AXRange, AXArray> value;

  AXValue() = default;
  // Only from what the variant holds: a constructor open to every type would claim to be made from a
  // std::expected of itself, and std::expected<AXValue, ...> could not then tell its own conversions
  // apart (clang rejects that as a constraint that depends on itself).
  template <typename T>
  requires std::is_constructible_v<decltype(value), T> AXValue(T v)
      : value(std::move(v)) {}                             // NOLINT(google-explicit-constructor)
  AXValue(const char* text) : value(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool isEmpty() const { return std::holds_alternative<std::monostate>(value); }
};

template <typename T>
using AXResult = std::expected<T, AXError>;

// An observer of one process's notifications (opaque, made by the backend).
class AXObserverHandle {
 public:
  virtual ~AXObserverHandle() = default;
};
using AXObserver = std::shared_ptr<AXObserverHandle>;
// Receives (element, notification name). The name may be any text the desktop sends.
using AXObserverCallback = std::function<void(const AXElement&, const std::string&)>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may use accessibility at all.
  virtual bool isProcessTrusted() = 0;
  // Why accessibility is off for a reason other than the desktop's switch (turning the switch on
  // would not help): a localisation key of a text saying so, or nothing.
  virtual std::optional<std::string> offReason() { return std::nullopt; }
  // A passing fault of the accessibility service itself since `since`, not of the application asked
  // nor of the desktop's switch (the service ended and starts again, or did not answer in time): a
  // localisation key of a text saying so, after which trying again helps. Nothing when there was none.
  virtual std::optional<std::string> passingFault(std::chrono::steady_clock::time_point /*since*/) {
    return std::nullopt;
  }
  // Called, on any thread, whenever the service came back after it was gone: every element and
  // observer made before belongs to the service that is gone, and what was bound to them must be
  // made again. A service that never goes never calls it.
  virtual void setOnRestart(std::function<void()> /*handler*/) {}
  // Whether a process's application is known to the accessibility service now; an application
  // whose toolkit has no accessibility never is, and its selection shows nowhere in the tree.
  // Nothing when that cannot be told (accessibility off, the service not answering).
  virtual std::optional<bool> isRegistered(std::int32_t /*processIdentifier*/) { return std::nullopt; }
  // The application element of a process (never fails; calls on it may).
  virtual AXElement applicationElement(std::int32_t processIdentifier) = 0;
  virtual AXError setMessagingTimeout(const AXElement& element, float seconds) = 0;

  virtual AXResult<AXValue> copyAttribute(const AXElement& element, AXAttribute attribute) = 0;
  virtual AXResult<bool> isAttributeSettable(const AXElement& element, AXAttribute attribute) = 0;
  virtual AXError setAttribute(const AXElement& element, AXAttribute attribute, const AXValue& value) = 0;
  virtual AXError performAction(const AXElement& element, AXAction action) = 0;
  // The process that owns the element.
  virtual AXResult<std::int32_t> processIdentifier(const AXElement& element) = 0;
  virtual bool sameElement(const AXElement& a, const AXElement& b) = 0;

  // Observers. Callbacks are delivered only after schedule(), through the executor given there, and
  // never after unschedule() has returned on that executor's thread.
  virtual AXResult<AXObserver> createObserver(std::int32_t processIdentifier,
                                              AXObserverCallback callback) = 0;
  virtual AXError addNotification(const AXObserver& observer, const AXElement& element,
                                  std::string_view notification) = 0;
  virtual AXError removeNotification(const AXObserver& observer, const AXElement& element,
                                     std::string_view notification) = 0;
  virtual void schedule(const AXObserver& observer, ExecutorRef executor) = 0;
  virtual void unschedule(const AXObserver& observer) = 0;
};

}  // namespace glossweave
