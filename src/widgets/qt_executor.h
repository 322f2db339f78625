#pragma once

// The application's main executor: posts and timers on the Qt event loop of the thread that creates
// it (the GUI thread), on the real monotonic and wall clocks.

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/executor.h"

namespace glossweave {

// Posts run in the order made, as queued events of one object. Timers run by due time, then in the
// order made, from one precise Qt timer set to the earliest. post() and postAfter() are safe from any
// thread. Destroy it on its own thread; work still queued then is dropped without running.
class QtExecutor final : public Executor {
 public:
  QtExecutor();
  ~QtExecutor() override;

  void post(Work work) override;
  TimerHandle postAfter(Duration delay, Work work) override;
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool isCurrent() const override;

 private:
  class Receiver;
  struct TimerKey {
    MonotonicTime due;
    std::uint64_t order;
    auto operator<=>(const TimerKey&) const = default;
  };

  void run(Work& work);
  void addTimer(TimerKey key, std::shared_ptr<TimerSlot> slot);
  void runDueTimers();
  void armTimer();

  std::unique_ptr<Receiver> receiver_;
  QTimer timer_;
  std::mutex orderMutex_;
  std::uint64_t nextOrder_ = 0;
  // Touched on the executor's thread only.
  std::map<TimerKey, std::shared_ptr<TimerSlot>> timers_;
};

}  // namespace glossweave
