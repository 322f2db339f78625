#pragma once

// Moves the tray icon's readiness towards idle (0) or ready (1) over a short eased transition,
// ticking every 16 ms on the main executor, or jumps there at once under reduced motion.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/executor.h"
#include "base/weak_guard.h"

namespace glossweave {

struct StatusIconTransition {
  double from = 0;
  double to = 0;
  double startedAt = 0;  // seconds on the animation's clock
  double duration = 0;   // seconds
};

class StatusItemIconAnimation {
 public:
  using Render = std::function<void(double readiness)>;
  using Clock = std::function<double()>;

  static constexpr double kTowardsReady = 0.16;
  static constexpr double kTowardsIdle = 0.12;
  static constexpr Duration kTick = std::chrono::milliseconds(16);

  // `now` returns seconds; by default the executor's monotonic clock.
  StatusItemIconAnimation(Executor& executor, bool reducedMotion, Render render, Clock now = {});
  // Stops the clock; nothing renders afterwards.
  ~StatusItemIconAnimation();
  StatusItemIconAnimation(const StatusItemIconAnimation&) = delete;
  StatusItemIconAnimation& operator=(const StatusItemIconAnimation&) = delete;

  // Aims at ready (1) or idle (0); the same aim again changes nothing.
  void setReady(bool ready);
  // Turning it on ends a running transition at its target; turning it off waits for the next aim.
  void setReducedMotion(bool reducedMotion);
  // Stops the clock and shows the target.
  void finish();

  double value() const { return value_; }
  double target() const { return target_; }
  bool reducedMotion() const { return reducedMotion_; }
  bool isRunning() const { return transition_.has_value(); }
  const std::optional<StatusIconTransition>& transition() const { return transition_; }
  std::uint64_t generation() const { return generation_; }

  // One tick of the clock started for `generation`: false when it is stale or the transition ended.
  bool advance(std::uint64_t generation);

 private:
  void cancelClock();
  void scheduleTick(std::uint64_t generation);
  double valueAt(double now) const;

  Executor& executor_;
  Render render_;
  Clock now_;
  TimerHandle tick_;
  std::optional<StatusIconTransition> transition_;
  std::uint64_t generation_ = 0;
  double value_ = 0;
  double target_ = 0;
  bool reducedMotion_;
  WeakGuard guard_;
};

}  // namespace glossweave
