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

// Where the accessible tree does not show an application's selection (it is not on the accessibility
// bus, or its selection is not in its focused element: a Tk or Swing text, a terminal, a page), the
// selection it offers without a keystroke (X11's PRIMARY) tells: the active application taking it
// while it is observed shows a selection. Once the accessible tree has shown a selection of that
// application, it alone decides, since toolkits keep PRIMARY after their selection is cleared.
class AccessibilitySelectionMonitor final : public SelectionAvailabilityMonitoring {
 public:
  // Lives on `main`, which outlives it; updates published on the availability executor are carried
  // there by one posted task each. `offered`, when given, is the desktop whose offered selection's
  // owner is followed; it outlives the monitor.
  AccessibilitySelectionMonitor(std::unique_ptr<SelectionAvailabilityWorking> worker, Executor& main,
                                Pasteboard* offered = nullptr);
  // The production monitor: the system client over the desktop's accessibility, on the thread
  // "Glossweave selection metadata" (started by the first observation).
  static std::unique_ptr<AccessibilitySelectionMonitor> system(Accessibility& accessibility, Executor& main,
                                                               Pasteboard* offered = nullptr);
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
  // The offered selection's owner changed to `owner`.
  void offeredBy(std::optional<std::int32_t> owner);
  // Publishes the availability the accessible tree and the offered selection make together.
  void publish(bool changedTarget);

  std::unique_ptr<SelectionAvailabilityWorking> worker_;
  Executor& main_;
  std::optional<ApplicationActivitySnapshot> activity_;
  std::uint64_t generation_ = 0;
  std::uint64_t lastSequence_ = 0;
  SelectionAvailability availability_ = SelectionAvailability::idle;
  // What the accessible tree says of the current observation, and whether it has shown a selection.
  SelectionAvailability accessible_ = SelectionAvailability::idle;
  bool accessibleShown_ = false;
  // The observed application took the offered selection during this observation.
  bool offered_ = false;
  std::optional<SelectionTarget> target_;
  std::optional<PlatformRegistration> offeredWatch_;
  bool stopped_ = false;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
