#pragma once

// Every accessibility operation availability watching uses, behind one interface, and its
// implementation on the platform's accessibility service.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "selection/selection_model.h"

namespace glossweave {

enum class SelectionAvailabilityFailure { unsupported, unavailable, noFocusedElement };

class SelectionAvailabilityError : public std::exception {
 public:
  explicit SelectionAvailabilityError(SelectionAvailabilityFailure failure) : failure_(failure) {}
  SelectionAvailabilityFailure failure() const { return failure_; }
  const char* what() const noexcept override { return "selection availability failure"; }

 private:
  SelectionAvailabilityFailure failure_;
};

enum class SelectionAvailabilityNotification { focus, window, selection, destroyed };

// "AXFocusedUIElementChanged", "AXFocusedWindowChanged", "AXSelectedTextChanged",
// "AXUIElementDestroyed"; any other text makes no notification.
std::string_view rawValue(SelectionAvailabilityNotification notification);
std::optional<SelectionAvailabilityNotification> selectionAvailabilityNotification(std::string_view raw);

struct SelectionAvailabilityRangeSample {
  std::vector<std::int64_t> lengths;
  bool pluralRangesUnsupported = false;
};

struct SelectionAvailabilityRanges {
  static constexpr std::size_t maximumRanges = 256;
  // The lengths of an attribute value holding one range, or (`multiple`) an array of ranges.
  // Throws SelectionAvailabilityError(unavailable) on anything malformed.
  static std::vector<std::int64_t> lengths(const AXValue& value, bool multiple);
};

// One observer of one process. The callback object's `active` flag is cleared on dispose(), after
// which no callback is delivered.
class SelectionAvailabilityAXObserver {
 public:
  struct Callback {
    std::atomic<bool> active{true};
    std::function<void(const AXElement&, SelectionAvailabilityNotification)> receive;
  };
  AXObserver handle;
  std::shared_ptr<Callback> callback;
  bool attached = false;
};
using SelectionAvailabilityObserverRef = std::shared_ptr<SelectionAvailabilityAXObserver>;

class SelectionAvailabilityAXClient {
 public:
  using Element = AXElement;
  using Observer = SelectionAvailabilityObserverRef;
  using Receive = std::function<void(const AXElement&, SelectionAvailabilityNotification)>;

  virtual ~SelectionAvailabilityAXClient() = default;
  // Throwing operations throw SelectionAvailabilityError.
  virtual bool isTrusted() = 0;
  virtual Element application(std::int32_t processIdentifier) = 0;
  virtual void setMessagingTimeout(float seconds, const Element& element) = 0;
  virtual Element focusedElement(const Element& application) = 0;
  virtual Element selectionWindow(const Element& application) = 0;  // null when none
  virtual std::int32_t processIdentifier(const Element& element) = 0;
  virtual std::optional<std::string> subrole(const Element& element) = 0;
  virtual SelectionAvailabilityRangeSample selectedRangeSample(const Element& element,
                                                               bool usePluralRanges) = 0;
  virtual bool sameElement(const Element& a, const Element& b) = 0;
  virtual SelectionTarget selectionTarget(const Element& element, SourceApplicationID source) = 0;
  virtual Observer makeObserver(std::int32_t processIdentifier, Receive receive) = 0;
  virtual void add(SelectionAvailabilityNotification notification, const Element& element,
                   const Observer& observer) = 0;
  virtual void remove(SelectionAvailabilityNotification notification, const Element& element,
                      const Observer& observer) = 0;
  // Delivers the observer's callbacks on the executor running the caller.
  virtual void attach(const Observer& observer) = 0;
  virtual void dispose(const Observer& observer) = 0;
};

class SystemSelectionAvailabilityAXClient final : public SelectionAvailabilityAXClient {
 public:
  static constexpr float windowMessagingTimeout = 0.12F;

  explicit SystemSelectionAvailabilityAXClient(Accessibility& accessibility)
      : accessibility_(accessibility) {}

  bool isTrusted() override;
  Element application(std::int32_t processIdentifier) override;
  void setMessagingTimeout(float seconds, const Element& element) override;
  Element focusedElement(const Element& application) override;
  Element selectionWindow(const Element& application) override;
  std::int32_t processIdentifier(const Element& element) override;
  std::optional<std::string> subrole(const Element& element) override;
  SelectionAvailabilityRangeSample selectedRangeSample(const Element& element, bool usePluralRanges) override;
  bool sameElement(const Element& a, const Element& b) override;
  SelectionTarget selectionTarget(const Element& element, SourceApplicationID source) override;
  Observer makeObserver(std::int32_t processIdentifier, Receive receive) override;
  void add(SelectionAvailabilityNotification notification, const Element& element,
           const Observer& observer) override;
  void remove(SelectionAvailabilityNotification notification, const Element& element,
              const Observer& observer) override;
  void attach(const Observer& observer) override;
  void dispose(const Observer& observer) override;

 private:
  Accessibility& accessibility_;
};

// The mapping of accessibility errors: not implemented, notification unsupported and attribute
// unsupported are `unsupported`; every other error is `unavailable`.
SelectionAvailabilityFailure selectionAvailabilityFailure(AXError error);

}  // namespace glossweave
