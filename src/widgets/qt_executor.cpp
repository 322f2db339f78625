/*
 * Runs work on one thread through Qt's event queue and a single timer. A post travels as an event
 * to the receiver, which hands it to run(); delayed work waits in a map ordered by due time, and
 * the timer is set for the first entry still pending. Both paths hold a RunningScope while work
 * runs and scrub the stack and registers after it.
 */
#include "widgets/qt_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <algorithm>

#include "base/secret_memory.h"

namespace glossweave {

namespace {
// The receiver's static_cast relies on this number being reserved for WorkEvent.
const QEvent::Type kWorkEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class WorkEvent final : public QEvent {
 public:
  explicit WorkEvent(Work work) : QEvent(kWorkEvent), work(std::move(work)) {}
  Work work;
};
}  // namespace

class QtExecutor::Receiver final : public QObject {
 public:
  explicit Receiver(QtExecutor& owner) : owner_(owner) {}
  bool event(QEvent* event) override {
    if (event->type() != kWorkEvent) return QObject::event(event);
    owner_.run(static_cast<WorkEvent*>(event)->work);
    return true;
  }

 private:
  QtExecutor& owner_;
};

QtExecutor::QtExecutor() : receiver_(std::make_unique<Receiver>(*this)) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, receiver_.get(), [this] { runDueTimers(); });
}

QtExecutor::~QtExecutor() {
  detachReferences();
  timer_.stop();
  // Events still queued for the receiver are deleted with it, destroying their work unrun.
  QCoreApplication::removePostedEvents(receiver_.get(), kWorkEvent);
  receiver_.reset();
  // Moved to a local first, so that code set off by a cancelled slot cannot alter the map being
  // walked.
  auto timers = std::move(timers_);
  for (auto& [key, slot] : timers) slot->cancel();
}

bool QtExecutor::isCurrent() const {
  return QThread::currentThread() == receiver_->thread();
}

void QtExecutor::run(Work& work) {
  RunningScope running(this);
  Work item = std::move(work);
  if (item) item();
  // Destroys the work's captures before the scrub, so that traces left by their destructors are
  // covered too.
  item = nullptr;
  // Connecting a typed key and storing a token run on the main executor too.
  scrubStackAndRegisters();
}

void QtExecutor::post(Work work) {
  QCoreApplication::postEvent(receiver_.get(), new WorkEvent(std::move(work)));
}

TimerHandle QtExecutor::postAfter(Duration delay, Work work) {
  auto slot = std::make_shared<TimerSlot>(std::move(work));
  // The due time is fixed here, so a wait in the event queue does not lengthen the delay. The
  // order number keeps timers with equal due times apart, as the map would drop a second equal
  // key.
  TimerKey key{monotonicNow() + std::max(delay, Duration::zero()), 0};
  {
    std::lock_guard lock(orderMutex_);
    key.order = nextOrder_++;
  }
  if (isCurrent()) {
    addTimer(key, slot);
  } else {
    post([this, key, slot] { addTimer(key, slot); });
  }
  return TimerHandle(std::move(slot));
}

void QtExecutor::addTimer(TimerKey key, std::shared_ptr<TimerSlot> slot) {
  timers_.emplace(key, std::move(slot));
  armTimer();
}

void QtExecutor::armTimer() {
  while (!timers_.empty() && !timers_.begin()->second->isPending()) timers_.erase(timers_.begin());
  if (timers_.empty()) {
    timer_.stop();
    return;
  }
  // Rounded up: with 2.3 ms left the timer waits 3 ms, where 2 ms could wake it before anything is
  // due.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.due - monotonicNow());
  timer_.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
}

void QtExecutor::runDueTimers() {
  RunningScope running(this);
  while (!timers_.empty() && timers_.begin()->first.due <= monotonicNow()) {
    // The entry leaves the map before its work runs, because the work may add timers and change
    // the first entry.
    auto slot = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    if (Work work = slot->take()) work();
  }
  scrubStackAndRegisters();
  armTimer();
}

}  // namespace glossweave
