/*
 * Eases a readiness value between 0 and 1 and hands each step to the render callback. A new aim
 * starts from the value reached so far and posts a tick; each tick renders and posts the next
 * until the transition's time is up. Cancelling raises the generation, so a tick posted for an
 * earlier aim ends without rendering.
 */
#include "popup/status_item_icon_animation.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace glossweave {

namespace {
// The slope is zero at both ends; p = 0.25 gives 0.15625.
double smoothstep(double p) {
  return p * p * (3 - 2 * p);
}
}  // namespace

StatusItemIconAnimation::StatusItemIconAnimation(Executor& executor, bool reducedMotion, Render render,
                                                 Clock now)
    : executor_(executor), render_(std::move(render)), now_(std::move(now)), reducedMotion_(reducedMotion) {
  if (!now_) {
    now_ = [&executor] {
      return std::chrono::duration<double>(executor.monotonicNow().time_since_epoch()).count();
    };
  }
}

StatusItemIconAnimation::~StatusItemIconAnimation() {
  tick_.cancel();
}

double StatusItemIconAnimation::valueAt(double now) const {
  if (!transition_) return value_;
  const StatusIconTransition& t = *transition_;
  // A zero duration counts as finished, which avoids dividing by zero.
  const double p = t.duration > 0 ? std::clamp((now - t.startedAt) / t.duration, 0.0, 1.0) : 1.0;
  return t.from + (t.to - t.from) * smoothstep(p);
}

void StatusItemIconAnimation::setReady(bool ready) {
  const double target = ready ? 1.0 : 0.0;
  if (target == target_) return;
  const double now = now_();
  // Must come before cancelClock, which drops the transition this value is computed from.
  value_ = valueAt(now);
  target_ = target;
  cancelClock();
  const double distance = std::abs(target_ - value_);
  if (!reducedMotion_ && distance > 0.001) {
    // Time shrinks with the distance left: turning back to idle from 0.5 takes 0.06 s.
    const double duration = (ready ? kTowardsReady : kTowardsIdle) * distance;
    transition_ = StatusIconTransition{value_, target_, now, duration};
    render_(value_);
    scheduleTick(generation_);
    return;
  }
  value_ = target_;
  render_(target_);
}

void StatusItemIconAnimation::scheduleTick(std::uint64_t generation) {
  tick_ = executor_.postAfter(kTick, guard_.wrap([this, generation] {
    if (advance(generation)) scheduleTick(generation);
  }));
}

bool StatusItemIconAnimation::advance(std::uint64_t generation) {
  if (generation != generation_ || !transition_) return false;
  const double now = now_();
  const bool ended = now >= transition_->startedAt + transition_->duration;
  if (ended) {
    tick_ = TimerHandle();
    transition_.reset();
    value_ = target_;
  } else {
    value_ = valueAt(now);
  }
  render_(value_);
  return !ended;
}

void StatusItemIconAnimation::cancelClock() {
  ++generation_;
  tick_.cancel();
  tick_ = TimerHandle();
  transition_.reset();
}

void StatusItemIconAnimation::setReducedMotion(bool reducedMotion) {
  if (reducedMotion == reducedMotion_) return;
  reducedMotion_ = reducedMotion;
  if (reducedMotion_) finish();
}

void StatusItemIconAnimation::finish() {
  // Renders even when nothing was running. The controller's destructor calls this too, so the
  // callback runs once more while the tray icon still exists.
  cancelClock();
  value_ = target_;
  render_(target_);
}

}  // namespace glossweave
