#include "selection/accessibility_selection_monitor.h"

namespace glossweave {

namespace {

// The production worker with the client and the executor it runs on; destroyed worker first, then
// the executor (whose thread ends after the worker's final command), then the client.
class SystemAvailabilityWorker final : public SelectionAvailabilityWorking {
 public:
  explicit SystemAvailabilityWorker(Accessibility& accessibility)
      : client_(accessibility), worker_(std::make_unique<SelectionAvailabilityWorker>(client_, executor_)) {}
  ~SystemAvailabilityWorker() override { worker_.reset(); }

  void observe(SourceApplicationID source, std::uint64_t generation,
               SelectionAvailabilityPublish publish) override {
    worker_->observe(source, generation, std::move(publish));
  }
  void clear() override { worker_->clear(); }
  void stop() override { worker_->stop(); }

 private:
  SystemSelectionAvailabilityAXClient client_;
  SelectionAvailabilityRunLoopExecutor executor_;
  std::unique_ptr<SelectionAvailabilityWorker> worker_;
};

bool targetChanged(const std::optional<SelectionTarget>& before,
                   const std::optional<SelectionTarget>& after) {
  if (before.has_value() != after.has_value()) return true;
  return before && !(*before == *after);  // identifier and source; the reference is not compared
}

}  // namespace

AccessibilitySelectionMonitor::AccessibilitySelectionMonitor(
    std::unique_ptr<SelectionAvailabilityWorking> worker, Executor& main, Pasteboard* offered)
    : worker_(std::move(worker)), main_(main) {
  if (offered) {
    ExecutorRef mainRef = main_.ref();
    WeakToken token = guard_.token();
    offeredWatch_ = offered->observeSelectionOwner([mainRef, token, this](std::optional<std::int32_t> owner) {
      mainRef.post([token, this, owner] {
        if (token) offeredBy(owner);
      });
    });
  }
}

std::unique_ptr<AccessibilitySelectionMonitor> AccessibilitySelectionMonitor::system(
    Accessibility& accessibility, Executor& main, Pasteboard* offered) {
  return std::make_unique<AccessibilitySelectionMonitor>(
      std::make_unique<SystemAvailabilityWorker>(accessibility), main, offered);
}

AccessibilitySelectionMonitor::~AccessibilitySelectionMonitor() {
  offeredWatch_.reset();
  worker_->stop();
}

void AccessibilitySelectionMonitor::becomeIdle() {
  accessible_ = SelectionAvailability::idle;
  accessibleShown_ = false;
  offered_ = false;
  if (availability_ != SelectionAvailability::ready) return;
  availability_ = SelectionAvailability::idle;
  if (onChange) onChange(availability_);
}

void AccessibilitySelectionMonitor::publish(bool changedTarget) {
  const bool ready = accessible_ == SelectionAvailability::ready || (offered_ && !accessibleShown_);
  const SelectionAvailability availability =
      ready ? SelectionAvailability::ready : SelectionAvailability::idle;
  if (availability == availability_ && !changedTarget) return;
  availability_ = availability;
  if (onChange) onChange(availability_);
}

void AccessibilitySelectionMonitor::offeredBy(std::optional<std::int32_t> owner) {
  if (stopped_ || !activity_) return;
  const auto& source = activity_->application.sourceID();
  if (!activity_->application.isSource() || !source) return;
  const bool offered = owner && *owner == source->processIdentifier;
  if (offered == offered_) return;
  offered_ = offered;
  // The capture finds the application's focused element itself where no accessible target is known.
  const bool changedTarget = offered && !accessibleShown_ && !target_;
  if (changedTarget) target_ = SelectionTarget::make(*source);
  publish(changedTarget);
}

void AccessibilitySelectionMonitor::observe(const ApplicationActivitySnapshot& snapshot) {
  if (stopped_) return;
  if (activity_ && *activity_ == snapshot) return;
  activity_ = snapshot;
  ++generation_;
  lastSequence_ = 0;
  target_.reset();
  becomeIdle();
  const auto& source = snapshot.application.sourceID();
  if (snapshot.application.isSource() && source && source->processIdentifier > 0) {
    ExecutorRef main = main_.ref();
    WeakToken token = guard_.token();
    worker_->observe(*source, generation_, [main, token, this](SelectionAvailabilityUpdate update) {
      main.post([token, this, update = std::move(update)] {
        if (token) receive(update);
      });
    });
  } else {
    worker_->clear();
  }
}

void AccessibilitySelectionMonitor::receive(const SelectionAvailabilityUpdate& update) {
  if (stopped_ || update.generation != generation_) return;
  if (!activity_ || !(activity_->application == ActiveApplication::source(update.source))) return;
  if (update.sequence <= lastSequence_) return;
  lastSequence_ = update.sequence;
  accessible_ = update.availability;
  if (accessible_ == SelectionAvailability::ready) accessibleShown_ = true;
  // Where the accessible tree knows no target, one taken for the offered selection stays.
  std::optional<SelectionTarget> target = update.target;
  if (!target && offered_ && !accessibleShown_ && target_) target = target_;
  const bool changedTarget = targetChanged(target_, target);
  target_ = std::move(target);
  publish(changedTarget);
}

void AccessibilitySelectionMonitor::refresh() {
  if (!activity_ || stopped_) return;
  ApplicationActivitySnapshot snapshot = *activity_;
  activity_.reset();
  observe(snapshot);
}

void AccessibilitySelectionMonitor::sourceTerminated(const SourceApplicationID& source) {
  if (!activity_ || !(activity_->application == ActiveApplication::source(source))) return;
  ++generation_;
  activity_.reset();
  target_.reset();
  lastSequence_ = 0;
  becomeIdle();
  worker_->clear();
}

void AccessibilitySelectionMonitor::stop() {
  if (stopped_) return;
  stopped_ = true;
  target_.reset();
  ++generation_;
  activity_.reset();
  becomeIdle();
  worker_->stop();
}

}  // namespace glossweave
