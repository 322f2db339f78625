/*
 * Reads an application's focused element, window, subrole and selected ranges through the
 * accessibility API, and observes changes to them. The reads go through `accessibility_`; error
 * codes that are not an answer in themselves are thrown as a `SelectionAvailabilityError`, mostly
 * sorted by one shared mapping, while the window lookups skip theirs. An observer is made first,
 * then attached from a thread that is running an executor, and disposed of last. Its handle,
 * attached flag and the callback's active flag are the state those steps share: once disposed of,
 * it takes no more registrations and delivers nothing.
 */
#include "selection/selection_availability_ax_client.h"

#include <array>
#include <limits>

namespace glossweave {

namespace {

using Failure = SelectionAvailabilityFailure;

// Since this never returns, callers may dereference a result right after the check, and a switch
// case ending in it cannot run on into the next.
[[noreturn]] void fail(Failure failure) {
  throw SelectionAvailabilityError(failure);
}

// Searched in both directions, by value to register and by name to deliver, so each name must be
// the platform's exact spelling. The size is written out: a further entry needs it raised.
constexpr std::array<std::pair<SelectionAvailabilityNotification, std::string_view>, 4> kNotifications{{
    {SelectionAvailabilityNotification::focus, "AXFocusedUIElementChanged"},
    {SelectionAvailabilityNotification::window, "AXFocusedWindowChanged"},
    {SelectionAvailabilityNotification::selection, "AXSelectedTextChanged"},
    {SelectionAvailabilityNotification::destroyed, "AXUIElementDestroyed"},
}};

bool isUnsupported(AXError error) {
  return error == AXError::notImplemented || error == AXError::notificationUnsupported ||
         error == AXError::attributeUnsupported;
}

}  // namespace

std::string_view rawValue(SelectionAvailabilityNotification notification) {
  for (auto& [value, raw] : kNotifications)
    if (value == notification) return raw;
  // A value missing from the table gives an empty name rather than an error.
  return {};
}

std::optional<SelectionAvailabilityNotification> selectionAvailabilityNotification(std::string_view raw) {
  for (auto& [value, text] : kNotifications)
    if (text == raw) return value;
  return std::nullopt;
}

// Everything outside the three unsupported codes becomes `unavailable`, `noValue` included.
// Callers for which `noValue` is an answer must test for it before coming here.
SelectionAvailabilityFailure selectionAvailabilityFailure(AXError error) {
  return isUnsupported(error) ? Failure::unsupported : Failure::unavailable;
}

// All or nothing: one malformed entry throws and no partial list is returned. Zero lengths are
// kept, so ranges (5, 3) and (12, 0) give 3 and 0, and an empty array gives an empty list.
std::vector<std::int64_t> SelectionAvailabilityRanges::lengths(const AXValue& value, bool multiple) {
  std::vector<const AXValue*> entries;
  if (multiple) {
    const AXArray* array = value.get<AXArray>();
    // The size is checked before anything is collected, so an oversized answer costs no further
    // work here.
    if (!array || array->size() > maximumRanges) fail(Failure::unavailable);
    for (const AXValue& entry : *array) entries.push_back(&entry);
  } else {
    entries.push_back(&value);
  }
  std::vector<std::int64_t> lengths;
  for (const AXValue* entry : entries) {
    const AXRange* range = entry->get<AXRange>();
    if (!range || range->location < 0 || range->length < 0) fail(Failure::unavailable);
    // Rejects a range whose end would not fit. Subtracting avoids the signed overflow that adding
    // could cause, as length is already known not to be negative: with length 10, a location of
    // max - 10 passes and max - 9 fails.
    if (range->location > std::numeric_limits<std::int64_t>::max() - range->length)
      fail(Failure::unavailable);
    lengths.push_back(range->length);
  }
  return lengths;
}

bool SystemSelectionAvailabilityAXClient::isTrusted() {
  return accessibility_.isProcessTrusted();
}

AXElement SystemSelectionAvailabilityAXClient::application(std::int32_t processIdentifier) {
  return accessibility_.applicationElement(processIdentifier);
}

void SystemSelectionAvailabilityAXClient::setMessagingTimeout(float seconds, const Element& element) {
  AXError error = accessibility_.setMessagingTimeout(element, seconds);
  if (error != AXError::success) fail(selectionAvailabilityFailure(error));
}

AXElement SystemSelectionAvailabilityAXClient::focusedElement(const Element& application) {
  auto value = accessibility_.copyAttribute(application, AXAttribute::focusedUIElement);
  if (!value) {
    // Tested before the general mapping, which would report it as `unavailable`.
    if (value.error() == AXError::noValue) fail(Failure::noFocusedElement);
    fail(selectionAvailabilityFailure(value.error()));
  }
  if (value->isEmpty()) fail(Failure::noFocusedElement);
  const AXElement* element = value->get<AXElement>();
  if (!element || !*element) fail(Failure::unavailable);
  return *element;
}

AXElement SystemSelectionAvailabilityAXClient::selectionWindow(const Element& application) {
  // Best effort: an error, a wrong type or a null window moves on to the next attribute, and null
  // is returned when neither gives one. A timeout that cannot be set does not discard the window.
  for (AXAttribute attribute : {AXAttribute::focusedWindow, AXAttribute::mainWindow}) {
    auto value = accessibility_.copyAttribute(application, attribute);
    if (!value) continue;
    const AXElement* window = value->get<AXElement>();
    if (!window || !*window) continue;
    (void)accessibility_.setMessagingTimeout(*window, windowMessagingTimeout);
    return *window;
  }
  return nullptr;
}

std::int32_t SystemSelectionAvailabilityAXClient::processIdentifier(const Element& element) {
  auto pid = accessibility_.processIdentifier(element);
  if (!pid) fail(selectionAvailabilityFailure(pid.error()));
  return *pid;
}

std::optional<std::string> SystemSelectionAvailabilityAXClient::subrole(const Element& element) {
  auto value = accessibility_.copyAttribute(element, AXAttribute::subrole);
  if (!value) {
    // Having no subrole is an ordinary answer, kept apart from failing to read it, which throws.
    if (value.error() == AXError::noValue || value.error() == AXError::attributeUnsupported)
      return std::nullopt;
    if (value.error() == AXError::notImplemented || value.error() == AXError::notificationUnsupported)
      fail(Failure::unsupported);
    fail(Failure::unavailable);
  }
  const std::string* text = value->get<std::string>();
  if (!text) fail(Failure::unavailable);
  return *text;
}

SelectionAvailabilityRangeSample SystemSelectionAvailabilityAXClient::selectedRangeSample(
    const Element& element, bool usePluralRanges) {
  if (usePluralRanges) {
    auto value = accessibility_.copyAttribute(element, AXAttribute::selectedTextRanges);
    if (value) {
      if (value->isEmpty()) fail(Failure::unavailable);
      return {SelectionAvailabilityRanges::lengths(*value, true), false};
    }
    switch (value.error()) {
      case AXError::noValue:
        // No value means no ranges; the single-range attribute is not asked. The flag tells
        // whether that attribute supplied the sample.
        return {{}, false};
      case AXError::notImplemented:
      case AXError::attributeUnsupported:
        break;  // the single-range attribute below
      case AXError::notificationUnsupported:
        fail(Failure::unsupported);
      default:
        fail(Failure::unavailable);
    }
  }
  auto value = accessibility_.copyAttribute(element, AXAttribute::selectedTextRange);
  // Unlike the plural read, `noValue` here is thrown as `unavailable`, not returned as an empty
  // sample.
  if (!value) fail(selectionAvailabilityFailure(value.error()));
  if (value->isEmpty()) fail(Failure::unavailable);
  return {SelectionAvailabilityRanges::lengths(*value, false), true};
}

bool SystemSelectionAvailabilityAXClient::sameElement(const Element& a, const Element& b) {
  // A null element equals nothing, not even another null.
  return a && b && accessibility_.sameElement(a, b);
}

SelectionTarget SystemSelectionAvailabilityAXClient::selectionTarget(const Element& element,
                                                                     SourceApplicationID source) {
  // Stays null when the element is no window itself and its window cannot be read; the target is
  // made all the same.
  AXElement window;
  auto role = accessibility_.copyAttribute(element, AXAttribute::role);
  const std::string* roleText = role ? role->get<std::string>() : nullptr;
  if (roleText && *roleText == "AXWindow") {
    window = element;
  } else {
    auto value = accessibility_.copyAttribute(element, AXAttribute::window);
    if (value)
      if (const AXElement* found = value->get<AXElement>()) window = *found;
  }
  return SelectionTarget::make(source, std::make_shared<AccessibilityTargetReference>(element, window));
}

SelectionAvailabilityObserverRef SystemSelectionAvailabilityAXClient::makeObserver(
    std::int32_t processIdentifier, Receive receive) {
  auto observer = std::make_shared<SelectionAvailabilityAXObserver>();
  observer->callback = std::make_shared<SelectionAvailabilityAXObserver::Callback>();
  observer->callback->receive = std::move(receive);
  // The platform's callback reaches the callback object without owning it.
  std::weak_ptr<SelectionAvailabilityAXObserver::Callback> weak = observer->callback;
  auto created = accessibility_.createObserver(processIdentifier,
                                               [weak](const AXElement& element, const std::string& name) {
                                                 auto notification = selectionAvailabilityNotification(name);
                                                 auto callback = weak.lock();
                                                 // The flag is checked at each delivery, so a
                                                 // notification arriving after disposal is dropped.
                                                 // The locked pointer keeps the callback alive while
                                                 // `receive` runs.
                                                 if (!notification || !callback || !callback->active.load())
                                                   return;
                                                 callback->receive(element, *notification);
                                               });
  if (!created) fail(selectionAvailabilityFailure(created.error()));
  if (!*created) fail(Failure::unavailable);
  observer->handle = *created;
  return observer;
}

void SystemSelectionAvailabilityAXClient::add(SelectionAvailabilityNotification notification,
                                              const Element& element, const Observer& observer) {
  if (!observer->handle) fail(Failure::unavailable);
  AXError error = accessibility_.addNotification(observer->handle, element, rawValue(notification));
  if (error != AXError::success) fail(selectionAvailabilityFailure(error));
}

void SystemSelectionAvailabilityAXClient::remove(SelectionAvailabilityNotification notification,
                                                 const Element& element, const Observer& observer) {
  // Quiet after disposal, where adding throws; the platform's result is ignored too.
  if (!observer->handle) return;
  (void)accessibility_.removeNotification(observer->handle, element, rawValue(notification));
}

void SystemSelectionAvailabilityAXClient::attach(const Observer& observer) {
  if (!observer->handle || observer->attached) return;
  Executor* current = Executor::runningOnThisThread();
  // Outside an executor nothing is scheduled and no error is raised; the flag stays false, so a
  // later call can still attach.
  if (!current) return;
  accessibility_.schedule(observer->handle, current->ref());
  observer->attached = true;
}

void SystemSelectionAvailabilityAXClient::dispose(const Observer& observer) {
  // Deliveries are turned off first, then the handle is unscheduled while it is still held, and
  // only then dropped. A second call finds no handle and unschedules nothing.
  if (observer->callback) observer->callback->active = false;
  if (observer->handle && observer->attached) accessibility_.unschedule(observer->handle);
  observer->attached = false;
  observer->handle = nullptr;
}

}  // namespace glossweave
