#pragma once

// Decides, for one observed source application at a time, whether its focused element shows a
// non-empty text selection, and publishes idle or ready with the target where it looked.
//
// The front (SelectionAvailabilityWorker) is called on the main executor and turns every call into
// a command; the state (SelectionAvailabilityWorkerState) lives on the availability executor and
// does all accessibility work there, driven by observer notifications: every counted notification
// first withdraws readiness and then schedules one coalesced sample. There is no polling.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cancellation.h"
#include "selection/selection_availability_ax_client.h"
#include "selection/selection_availability_executor.h"
#include "selection/selection_model.h"

namespace glossweave {

struct SelectionAvailabilityUpdate {
  SourceApplicationID source;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;  // from 1 within one observation
  SelectionAvailability availability = SelectionAvailability::idle;
  std::optional<SelectionTarget> target;
};

// Called on the availability executor.
using SelectionAvailabilityPublish = std::function<void(SelectionAvailabilityUpdate)>;

// One observation; cancelled once by the main executor when superseded.
class SelectionAvailabilityRequest {
 public:
  SelectionAvailabilityRequest(SourceApplicationID source, std::uint64_t generation)
      : source(source), generation(generation) {}
  void cancel() { cancellation_.cancel(); }
  bool isCancelled() const { return cancellation_.isCancelled(); }

  const SourceApplicationID source;
  const std::uint64_t generation;

 private:
  CancellationSource cancellation_;
};

class SelectionAvailabilityWorking {
 public:
  virtual ~SelectionAvailabilityWorking() = default;
  // Main executor; each returns at once.
  virtual void observe(SourceApplicationID source, std::uint64_t generation,
                       SelectionAvailabilityPublish publish) = 0;
  virtual void clear() = 0;
  virtual void stop() = 0;
};

class SelectionAvailabilityWorkerState
    : public std::enable_shared_from_this<SelectionAvailabilityWorkerState> {
 public:
  static constexpr float messagingTimeout = 0.25F;

  SelectionAvailabilityWorkerState(SelectionAvailabilityAXClient& client,
                                   SelectionAvailabilityExecuting& executor)
      : client_(client), executor_(executor) {}

  // All on the availability executor.
  void observe(const std::shared_ptr<SelectionAvailabilityRequest>& request,
               SelectionAvailabilityPublish publish);
  void clear();

 private:
  struct FocusBinding {
    AXElement element;
    SelectionAvailabilityObserverRef observer;
    std::vector<SelectionAvailabilityNotification> notifications;
    bool pluralRangesUnsupported = false;
    std::optional<SelectionTarget> target;
  };
  struct WindowAnchor {
    AXElement element;
    SelectionTarget target;
  };

  bool isLive(const std::shared_ptr<SelectionAvailabilityRequest>& request) const;
  void emit(SelectionAvailability availability, const std::optional<SelectionTarget>& target);
  void received(const AXElement& element, SelectionAvailabilityNotification notification,
                const std::shared_ptr<SelectionAvailabilityRequest>& request);
  void scheduleSample(const std::shared_ptr<SelectionAvailabilityRequest>& request);
  void sample(const std::shared_ptr<SelectionAvailabilityRequest>& request);
  void sampleFailed(const std::shared_ptr<SelectionAvailabilityRequest>& request, std::uint64_t revision,
                    SelectionAvailabilityFailure failure);
  void teardownObserver();
  // By value: callers pass the member itself, which this clears.
  void releaseFocus(std::shared_ptr<FocusBinding> binding);

  SelectionAvailabilityAXClient& client_;
  SelectionAvailabilityExecuting& executor_;
  std::shared_ptr<SelectionAvailabilityRequest> request_;
  SelectionAvailabilityPublish publish_;
  std::uint64_t sequence_ = 0;
  std::optional<SelectionAvailability> publishedAvailability_;
  std::optional<Uuid> publishedTargetID_;
  std::optional<WindowAnchor> windowAnchor_;
  std::uint64_t eventRevision_ = 0;
  AXElement application_;
  SelectionAvailabilityObserverRef observer_;
  std::vector<SelectionAvailabilityNotification> appNotifications_;
  std::shared_ptr<FocusBinding> focusBinding_;
  bool sampleQueued_ = false;
};

class SelectionAvailabilityWorker final : public SelectionAvailabilityWorking {
 public:
  // The client and the executor outlive the worker.
  SelectionAvailabilityWorker(SelectionAvailabilityAXClient& client,
                              SelectionAvailabilityExecuting& executor);
  ~SelectionAvailabilityWorker() override;

  void observe(SourceApplicationID source, std::uint64_t generation,
               SelectionAvailabilityPublish publish) override;
  void clear() override;
  void stop() override;

 private:
  SelectionAvailabilityExecuting& executor_;
  std::shared_ptr<SelectionAvailabilityWorkerState> state_;
  std::mutex mutex_;
  std::shared_ptr<SelectionAvailabilityRequest> request_;
  bool stopped_ = false;
};

}  // namespace glossweave
