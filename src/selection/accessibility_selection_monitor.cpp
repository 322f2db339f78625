#include "selection/accessibility_selection_monitor.h"

#include "base/threaded_executor.h"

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

// Asked where the offered selection is read: whether the application `pid` offers a selection now:
// it owns the offered selection and offers text there (Tk keeps owning it once its selection is
// cleared, and then offers none). An owner that does not answer at once (busy, with our copy
// keystroke say) tells nothing; one that answers offers text, or refuses at once.
std::optional<bool> offersSelection(Pasteboard& pasteboard, std::int32_t pid,
                                    std::chrono::steady_clock::duration answerTime) {
  const auto asked = std::chrono::steady_clock::now();
  if (pasteboard.selectionOwnerProcessIdentifier() != pid) return false;
  // Only whether there is any: a selection of megabytes is not read whole once a second.
  const std::optional<std::string> text = pasteboard.selectionTextPrefix(1);
  if (text && !text->empty()) return true;
  if (std::chrono::steady_clock::now() - asked >= answerTime) return std::nullopt;
  return false;
}

bool targetChanged(const std::optional<SelectionTarget>& before,
                   const std::optional<SelectionTarget>& after) {
  if (before.has_value() != after.has_value()) return true;
  return before && !(*before == *after);  // identifier and source; the reference is not compared
}

}  // namespace

AccessibilitySelectionMonitor::AccessibilitySelectionMonitor(
    std::unique_ptr<SelectionAvailabilityWorking> worker, Executor& main, Offered offered)
    : worker_(std::move(worker)), main_(main), offeredSelection_(std::move(offered)) {
  if (!offeredSelection_.input) return;
  WeakToken token = guard_.token();
  // Handlers run on the main executor.
  pressWatch_ = offeredSelection_.input->addGlobalMonitor(
      inputEventMask(InputEventType::keyDown) | inputEventMask(InputEventType::leftMouseDown) |
          inputEventMask(InputEventType::rightMouseDown) | inputEventMask(InputEventType::otherMouseDown),
      [token, this](const InputEvent& event) {
        if (token) pressed(event);
      });
}

std::unique_ptr<AccessibilitySelectionMonitor> AccessibilitySelectionMonitor::system(
    Accessibility& accessibility, Executor& main, Pasteboard* offered, InputState* input,
    Workspace* workspace) {
  Offered followed;
  std::unique_ptr<Executor> reads;
  if (offered) {
    reads = std::make_unique<ThreadedExecutor>();
    followed = Offered{
        offered, reads.get(), [&accessibility] { return accessibility.isProcessTrusted(); }, input,
        [workspace](std::int32_t pid) {
          auto application = workspace ? workspace->runningApplication(pid) : nullptr;
          if (!application) return OfferedOwner::retakes;
          return offeredOwnerOf(
              application->programName(), application->isTerminalEmulator(),
              [&application](std::string_view library) { return application->loadsLibrary(library); });
        }};
  }
  auto monitor = std::make_unique<AccessibilitySelectionMonitor>(
      std::make_unique<SystemAvailabilityWorker>(accessibility), main, std::move(followed));
  monitor->ownReads_ = std::move(reads);
  return monitor;
}

AccessibilitySelectionMonitor::~AccessibilitySelectionMonitor() {
  pressWatch_.reset();
  offeredWatch_.reset();
  worker_->stop();
}

void AccessibilitySelectionMonitor::watchOffered(bool on) {
  if (!on) {
    offeredWatch_.reset();
    return;
  }
  if (offeredWatch_ || !offeredSelection_.pasteboard) return;
  ExecutorRef mainRef = main_.ref();
  WeakToken token = guard_.token();
  offeredWatch_ = offeredSelection_.pasteboard->observeSelectionOwner(
      [mainRef, token, this](const Pasteboard::SelectionTake& take) {
        mainRef.post([token, this, take] {
          if (token) offeredBy(take);
        });
      });
}

void AccessibilitySelectionMonitor::becomeIdle() {
  accessible_ = SelectionAvailability::idle;
  accessibleShown_ = false;
  offered_ = false;
  offeredSeen_ = false;
  takenAt_.reset();
  lookedAtTake_.reset();
  ownerKind_ = OfferedOwner::retakes;
  if (availability_ != SelectionAvailability::ready) return;
  availability_ = SelectionAvailability::idle;
  if (onChange) onChange(availability_);
}

void AccessibilitySelectionMonitor::publish(bool changedTarget) {
  const bool ready = accessible_ == SelectionAvailability::ready ||
                     (offered_ && offeredSelectionIsCurrent({takeCurrent(), accessibleShown_}) &&
                      offeredSelection_.capturesPossible());
  const SelectionAvailability availability =
      ready ? SelectionAvailability::ready : SelectionAvailability::idle;
  if (availability == availability_ && !changedTarget) return;
  availability_ = availability;
  if (onChange) onChange(availability_);
}

ObservedOffer AccessibilitySelectionMonitor::observedOffer(const SourceApplicationID& source) const {
  if (stopped_ || !activity_ || !(activity_->application == ActiveApplication::source(source))) return {};
  return ObservedOffer{takeCurrent(), accessibleShown_, accessible_ == SelectionAvailability::ready};
}

bool AccessibilitySelectionMonitor::takeCurrent() const {
  if (!offeredSeen_ || !activity_ || !offeredSelection_.input) return false;
  const auto& source = activity_->application.sourceID();
  if (!source) return false;
  const auto found = presses_.find(source->processIdentifier);
  return offeredTakeIsCurrent(takenAt_, found == presses_.end() ? PressesIn{} : found->second, ownerKind_);
}

void AccessibilitySelectionMonitor::pressed(const InputEvent& event) {
  // Our own keystrokes (a capture's copy) and presses in our menus are not the user's in the source;
  // a modifier alone, a window manager's shortcut and a copy key change no selection.
  if (event.sourceUserData.value_or(0) != 0 || event.inOwnMenu) return;
  if (event.type == InputEventType::keyDown && (event.inertKey || event.copyKey)) return;
  const std::int32_t process =
      event.receiverProcessIdentifier != 0 ? event.receiverProcessIdentifier : event.processIdentifier;
  if (process <= 0) return;
  PressesIn& presses = presses_[process];
  if (presses.last && *presses.last > event.timestamp) return;  // an older press read late
  presses = PressesIn{event.timestamp, event.type != InputEventType::keyDown};
  if (stopped_ || !activity_) return;
  const auto& source = activity_->application.sourceID();
  if (source && source->processIdentifier == process && offeredSeen_) publish(false);
}

void AccessibilitySelectionMonitor::offeredBy(const Pasteboard::SelectionTake& take) {
  if (stopped_ || !activity_) return;
  const auto& source = activity_->application.sourceID();
  if (!activity_->application.isSource() || !source) return;
  const bool offered = take.owner && *take.owner == source->processIdentifier;
  offeredSeen_ = offered;
  takenAt_ = offered ? std::optional(take.at) : std::nullopt;
  offeredNow(offered);
  followOffered();
}

void AccessibilitySelectionMonitor::offeredNow(bool offered) {
  const auto& source = activity_->application.sourceID();
  offered_ = offered;
  // The capture finds the application's focused element itself where no accessible target is known.
  const bool changedTarget = offered && !accessibleShown_ && !target_;
  if (changedTarget) target_ = SelectionTarget::make(*source);
  publish(changedTarget);
}

void AccessibilitySelectionMonitor::followOffered() {
  if (following_ || stopped_ || !offeredSeen_ || accessibleShown_ || !activity_) return;
  // Only while the take is current: once a press ended it, only a new take lights again.
  if (!takeCurrent()) return;
  // What an owner that takes it anew for each selection offers changes only with a take: one look at
  // each is enough (each look is a transfer, which an owner serving one requestor at a time, as xclip
  // does, makes another program's paste wait for). Only Tk's changes without one.
  if (ownerKind_ != OfferedOwner::servesCurrent && takenAt_ && lookedAtTake_ == takenAt_) return;
  const auto& source = activity_->application.sourceID();
  if (!source) return;
  following_ = true;
  const std::uint64_t generation = generation_;
  const std::int32_t pid = source->processIdentifier;
  Pasteboard* pasteboard = offeredSelection_.pasteboard;
  Executor& reads = offeredSelection_.reads ? *offeredSelection_.reads : main_;
  ExecutorRef mainRef = main_.ref();
  WeakToken token = guard_.token();
  (void)main_.postAfter(offeredFollowInterval, [=, this, &reads] {
    if (!token) return;
    following_ = false;
    if (generation != generation_ || stopped_ || !offeredSeen_ || accessibleShown_ || !takeCurrent()) {
      followOffered();
      return;
    }
    following_ = true;
    const std::optional<double> take = takenAt_;
    reads.post([=, this] {
      const std::optional<bool> offers = offersSelection(*pasteboard, pid, offeredAnswerTime);
      mainRef.post([=, this] {
        if (!token) return;
        following_ = false;
        if (offers && generation == generation_ && !stopped_ && activity_) {
          lookedAtTake_ = take;
          offeredNow(*offers);
        }
        followOffered();
      });
    });
  });
}

void AccessibilitySelectionMonitor::lookAtOffered() {
  if (!offeredSelection_.pasteboard || !activity_) return;
  const auto& source = activity_->application.sourceID();
  if (!source) return;
  const std::uint64_t generation = generation_;
  const std::int32_t pid = source->processIdentifier;
  Pasteboard* pasteboard = offeredSelection_.pasteboard;
  auto kindOf = offeredSelection_.ownerKind;
  Executor& reads = offeredSelection_.reads ? *offeredSelection_.reads : main_;
  ExecutorRef mainRef = main_.ref();
  WeakToken token = guard_.token();
  reads.post([=, this] {
    const OfferedOwner kind = kindOf ? kindOf(pid) : OfferedOwner::retakes;
    if (pasteboard->selectionOwnerProcessIdentifier() != pid) {
      mainRef.post([=, this] {
        if (!token || generation != generation_) return;
        ownerKind_ = kind;
        publish(false);
        followOffered();
      });
      return;
    }
    // Its take, where it was seen: a take no press in it followed since is still its selection
    // (it came forward by its frame, or by Alt+Tab); toolkits keep owning the offered selection, with
    // its old text, once a press cleared it.
    const std::optional<double> takenAt = pasteboard->selectionTakenAt();
    const std::optional<bool> offers = offersSelection(*pasteboard, pid, offeredAnswerTime);
    mainRef.post([=, this] {
      if (!token || generation != generation_ || stopped_ || !activity_) return;
      ownerKind_ = kind;
      // A take seen meanwhile is newer than the one asked for.
      if (offeredSeen_ || accessibleShown_) {
        publish(false);
        followOffered();
        return;
      }
      offeredSeen_ = true;
      takenAt_ = takenAt;
      if (offers) {
        lookedAtTake_ = takenAt;
        offeredNow(*offers);
      }
      followOffered();
    });
  });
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
  watchOffered(snapshot.application.isSource() && source && source->processIdentifier > 0);
  if (snapshot.application.isSource() && source && source->processIdentifier > 0) {
    ExecutorRef main = main_.ref();
    WeakToken token = guard_.token();
    worker_->observe(*source, generation_, [main, token, this](SelectionAvailabilityUpdate update) {
      main.post([token, this, update = std::move(update)] {
        if (token) receive(update);
      });
    });
    lookAtOffered();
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
  presses_.erase(source.processIdentifier);
  if (!activity_ || !(activity_->application == ActiveApplication::source(source))) return;
  ++generation_;
  activity_.reset();
  target_.reset();
  lastSequence_ = 0;
  becomeIdle();
  watchOffered(false);
  worker_->clear();
}

void AccessibilitySelectionMonitor::stop() {
  if (stopped_) return;
  stopped_ = true;
  pressWatch_.reset();
  target_.reset();
  ++generation_;
  activity_.reset();
  becomeIdle();
  watchOffered(false);
  worker_->stop();
}

}  // namespace glossweave
