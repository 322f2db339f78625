#pragma once

// The main-executor face of availability watching: turns each activity snapshot into one
// observation of the worker, takes only the worker's updates that belong to the current observation
// and are newer than the last one taken, and reports them through onChange with the target beside.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/weak_guard.h"
#include "platform/platform.h"
#include "selection/selection_availability_worker.h"

namespace glossweave {

class SelectionAvailabilityMonitoring {
 public:
  virtual ~SelectionAvailabilityMonitoring() = default;

  std::function<void(SelectionAvailability)> onChange;

  virtual const std::optional<SelectionTarget>& target() const = 0;
  virtual void observe(const ApplicationActivitySnapshot& snapshot) = 0;
  virtual void refresh() = 0;
  virtual void sourceTerminated(const SourceApplicationID& source) = 0;
  virtual void stop() = 0;
};

class AccessibilitySelectionMonitor final : public SelectionAvailabilityMonitoring {
 public:
  // Lives on `main`, which outlives it; updates published on the availability executor are carried
  // there by one posted task each.
  AccessibilitySelectionMonitor(std::unique_ptr<SelectionAvailabilityWorking> worker, Executor& main);
  // The production monitor: the system client over the desktop's accessibility, on the thread
  // "Glossweave selection metadata" (started by the first observation).
  static std::unique_ptr<AccessibilitySelectionMonitor> system(Accessibility& accessibility, Executor& main);
  // Stops the worker.
  ~AccessibilitySelectionMonitor() override;

  const std::optional<SelectionTarget>& target() const override { return target_; }
  SelectionAvailability availability() const { return availability_; }
  std::uint64_t generation() const { return generation_; }

  void observe(const ApplicationActivitySnapshot& snapshot) override;
  void refresh() override;
  void sourceTerminated(const SourceApplicationID& source) override;
  void stop() override;

 private:
  void receive(const SelectionAvailabilityUpdate& update);
  void becomeIdle();

  std::unique_ptr<SelectionAvailabilityWorking> worker_;
  Executor& main_;
  std::optional<ApplicationActivitySnapshot> activity_;
  std::uint64_t generation_ = 0;
  std::uint64_t lastSequence_ = 0;
  SelectionAvailability availability_ = SelectionAvailability::idle;
  std::optional<SelectionTarget> target_;
  bool stopped_ = false;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
