#include "selection/selection_availability_worker.h"

#include <algorithm>

namespace glossweave {

namespace {

using Failure = SelectionAvailabilityFailure;
using Notification = SelectionAvailabilityNotification;

constexpr std::string_view kSecureSubrole = "AXSecureTextField";

// A request that was superseded while a step ran.
struct Stale {};

}  // namespace

// --- State ---------------------------------------------------------------------------------------

bool SelectionAvailabilityWorkerState::isLive(
    const std::shared_ptr<SelectionAvailabilityRequest>& request) const {
  return request && request_ == request && !request->isCancelled();
}

void SelectionAvailabilityWorkerState::emit(SelectionAvailability availability,
                                            const std::optional<SelectionTarget>& target) {
  if (!request_ || request_->isCancelled()) return;
  std::optional<Uuid> id;
  if (target) id = target->id;
  if (publishedAvailability_ && *publishedAvailability_ == availability && publishedTargetID_ == id) return;
  publishedAvailability_ = availability;
  publishedTargetID_ = id;
  ++sequence_;
  if (publish_)
    publish_(
        SelectionAvailabilityUpdate{request_->source, request_->generation, sequence_, availability, target});
}

void SelectionAvailabilityWorkerState::clear() {
  request_ = nullptr;
  publish_ = nullptr;
  publishedAvailability_.reset();
  publishedTargetID_.reset();
  windowAnchor_.reset();
  eventRevision_ = 0;
  sampleQueued_ = false;
  teardownObserver();
}

void SelectionAvailabilityWorkerState::teardownObserver() {
  auto binding = std::exchange(focusBinding_, nullptr);
  auto observer = std::exchange(observer_, nullptr);
  auto application = std::exchange(application_, nullptr);
  auto notifications = std::exchange(appNotifications_, {});
  releaseFocus(binding);
  if (observer) {
    if (application)
      for (Notification notification : notifications) client_.remove(notification, application, observer);
    client_.dispose(observer);
  }
}

void SelectionAvailabilityWorkerState::releaseFocus(std::shared_ptr<FocusBinding> binding) {
  if (!binding) return;
  if (focusBinding_ == binding) focusBinding_ = nullptr;
  auto notifications = std::exchange(binding->notifications, {});
  for (Notification notification : notifications)
    client_.remove(notification, binding->element, binding->observer);
}

void SelectionAvailabilityWorkerState::observe(const std::shared_ptr<SelectionAvailabilityRequest>& request,
                                               SelectionAvailabilityPublish publish) {
  if (request->isCancelled()) return;
  clear();
  if (request->isCancelled()) return;
  request_ = request;
  publish_ = std::move(publish);
  sequence_ = 0;
  emit(SelectionAvailability::idle, std::nullopt);

  auto check = [&] {
    if (request->isCancelled()) throw Stale{};
  };
  try {
    check();
    const std::int32_t pid = request->source.processIdentifier;
    if (pid < 1 || !client_.isTrusted()) return;
    check();
    application_ = client_.application(pid);
    client_.setMessagingTimeout(messagingTimeout, application_);
    check();
    std::weak_ptr<SelectionAvailabilityWorkerState> weakState = shared_from_this();
    std::weak_ptr<SelectionAvailabilityRequest> weakRequest = request;
    observer_ = client_.makeObserver(
        pid, [weakState, weakRequest](const AXElement& element, Notification notification) {
          auto state = weakState.lock();
          auto request = weakRequest.lock();
          if (state && request) state->received(element, notification, request);
        });
    check();
    client_.add(Notification::focus, application_, observer_);
    appNotifications_.push_back(Notification::focus);
    check();
    try {
      client_.add(Notification::window, application_, observer_);
      appNotifications_.push_back(Notification::window);
    } catch (const SelectionAvailabilityError& error) {
      // An application that refuses window changes is still watched for focus changes.
      if (error.failure() != Failure::unsupported) throw;
    }
    check();
    client_.attach(observer_);
    scheduleSample(request);
  } catch (...) {
    if (request_ == request) {
      teardownObserver();
      emit(SelectionAvailability::idle, std::nullopt);
    }
  }
}

void SelectionAvailabilityWorkerState::received(
    const AXElement& element, Notification notification,
    const std::shared_ptr<SelectionAvailabilityRequest>& request) {
  if (!isLive(request)) return;
  if (notification == Notification::selection || notification == Notification::destroyed) {
    if (!focusBinding_ || !client_.sameElement(element, focusBinding_->element)) return;
  }
  const std::uint64_t revision = ++eventRevision_;
  emit(SelectionAvailability::idle, std::nullopt);  // withdrawn at once until the next sample
  if (notification == Notification::destroyed) releaseFocus(focusBinding_);
  if (eventRevision_ == revision) scheduleSample(request);
}

void SelectionAvailabilityWorkerState::scheduleSample(
    const std::shared_ptr<SelectionAvailabilityRequest>& request) {
  if (!isLive(request) || sampleQueued_) return;
  sampleQueued_ = true;
  std::weak_ptr<SelectionAvailabilityWorkerState> weakState = shared_from_this();
  std::weak_ptr<SelectionAvailabilityRequest> weakRequest = request;
  executor_.enqueue([weakState, weakRequest] {
    auto state = weakState.lock();
    auto request = weakRequest.lock();
    if (!state || !request || !state->isLive(request)) return;
    state->sampleQueued_ = false;
    state->sample(request);
  });
}

void SelectionAvailabilityWorkerState::sample(const std::shared_ptr<SelectionAvailabilityRequest>& request) {
  const std::uint64_t revision = eventRevision_;
  auto check = [&] {
    if (!isLive(request) || eventRevision_ != revision)
      throw SelectionAvailabilityError(Failure::unavailable);
  };
  const SourceApplicationID source = request->source;
  try {
    check();
    if (!application_ || !observer_) return;
    const bool trusted = client_.isTrusted();
    check();
    if (!trusted) {
      emit(SelectionAvailability::idle, std::nullopt);
      return;
    }
    AXElement focused = client_.focusedElement(application_);
    check();
    client_.setMessagingTimeout(messagingTimeout, focused);
    check();
    const std::int32_t owner = client_.processIdentifier(focused);
    check();
    if (owner != source.processIdentifier) throw SelectionAvailabilityError(Failure::unavailable);
    auto subrole = client_.subrole(focused);
    check();
    if (subrole == kSecureSubrole) {
      releaseFocus(focusBinding_);
      check();
      emit(SelectionAvailability::idle, std::nullopt);
      return;
    }

    std::shared_ptr<FocusBinding> binding;
    if (focusBinding_ && client_.sameElement(focusBinding_->element, focused)) {
      const std::vector<Notification> expected{Notification::selection, Notification::destroyed};
      if (focusBinding_->notifications != expected) return;
      binding = focusBinding_;
    } else {
      if (focusBinding_) releaseFocus(focusBinding_);
      check();
      binding = std::make_shared<FocusBinding>();
      binding->element = focused;
      binding->observer = observer_;
      focusBinding_ = binding;
      try {
        for (Notification notification : {Notification::selection, Notification::destroyed}) {
          client_.add(notification, focused, observer_);
          binding->notifications.push_back(notification);
          check();
          if (focusBinding_ != binding) throw SelectionAvailabilityError(Failure::unavailable);
        }
      } catch (...) {
        releaseFocus(binding);
        throw;
      }
    }
    check();
    if (!binding->target) {
      binding->target = client_.selectionTarget(focused, source);
      check();
    }
    SelectionAvailabilityRangeSample ranges =
        client_.selectedRangeSample(focused, !binding->pluralRangesUnsupported);
    if (ranges.pluralRangesUnsupported) binding->pluralRangesUnsupported = true;
    check();
    if (ranges.lengths.size() > SelectionAvailabilityRanges::maximumRanges ||
        std::any_of(ranges.lengths.begin(), ranges.lengths.end(),
                    [](std::int64_t length) { return length < 0; }))
      throw SelectionAvailabilityError(Failure::unavailable);
    AXElement again = client_.focusedElement(application_);
    check();
    if (!client_.sameElement(again, focused)) {
      // Focus moved while sampling.
      releaseFocus(binding);
      check();
      emit(SelectionAvailability::idle, std::nullopt);
      return;
    }
    const bool selected = std::any_of(ranges.lengths.begin(), ranges.lengths.end(),
                                      [](std::int64_t length) { return length >= 1; });
    emit(selected ? SelectionAvailability::ready : SelectionAvailability::idle, binding->target);
  } catch (const SelectionAvailabilityError& error) {
    sampleFailed(request, revision, error.failure());
  } catch (...) {
    sampleFailed(request, revision, Failure::unavailable);
  }
}

void SelectionAvailabilityWorkerState::sampleFailed(
    const std::shared_ptr<SelectionAvailabilityRequest>& request, std::uint64_t revision, Failure failure) {
  auto stale = [&] { return request_ != request || request->isCancelled() || eventRevision_ != revision; };
  if (stale()) return;  // a newer sample or observation owns the state
  if (failure != Failure::noFocusedElement) {
    emit(SelectionAvailability::idle, std::nullopt);
    return;
  }
  if (!application_) {
    emit(SelectionAvailability::idle, std::nullopt);
    return;
  }
  try {
    releaseFocus(focusBinding_);
    if (stale()) return;
    AXElement window = client_.selectionWindow(application_);
    if (stale()) return;
    if (!window) {
      windowAnchor_.reset();
      emit(SelectionAvailability::idle, std::nullopt);
      return;
    }
    std::optional<std::int32_t> owner;
    try {
      owner = client_.processIdentifier(window);
    } catch (const SelectionAvailabilityError&) {
    }
    if (stale()) return;
    if (!owner || *owner != request->source.processIdentifier) {
      windowAnchor_.reset();
      emit(SelectionAvailability::idle, std::nullopt);
      return;
    }
    SelectionTarget target = windowAnchor_ && client_.sameElement(windowAnchor_->element, window)
                                 ? windowAnchor_->target
                                 : client_.selectionTarget(window, request->source);
    if (stale()) return;
    windowAnchor_ = WindowAnchor{window, target};
    emit(SelectionAvailability::idle, target);
  } catch (...) {
    if (!stale()) emit(SelectionAvailability::idle, std::nullopt);
  }
}

// --- Front ---------------------------------------------------------------------------------------

SelectionAvailabilityWorker::SelectionAvailabilityWorker(SelectionAvailabilityAXClient& client,
                                                         SelectionAvailabilityExecuting& executor)
    : executor_(executor), state_(std::make_shared<SelectionAvailabilityWorkerState>(client, executor)) {}

SelectionAvailabilityWorker::~SelectionAvailabilityWorker() {
  stop();
}

void SelectionAvailabilityWorker::observe(SourceApplicationID source, std::uint64_t generation,
                                          SelectionAvailabilityPublish publish) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (request_) request_->cancel();
  request_ = std::make_shared<SelectionAvailabilityRequest>(source, generation);
  executor_.enqueue([state = state_, request = request_, publish = std::move(publish)]() mutable {
    state->observe(request, std::move(publish));
  });
}

void SelectionAvailabilityWorker::clear() {
  std::lock_guard lock(mutex_);
  if (stopped_ || !request_) return;
  request_->cancel();
  request_ = nullptr;
  executor_.enqueue([state = state_] { state->clear(); });
}

void SelectionAvailabilityWorker::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (request_) request_->cancel();
  request_ = nullptr;
  executor_.close([state = state_] { state->clear(); });
}

}  // namespace glossweave
