// The icon's readiness animation on a virtual clock: ticks every 16 ms until the eased transition
// ends, reverses from where it is, jumps under reduced motion, and a stale clock stays silent.

#include "popup/status_item_icon_animation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/manual_executor.h"

namespace glossweave {
namespace {

using std::chrono::milliseconds;

// Every value the animation renders lands in renders, and time moves only through
// executor.advance, so the tests can demand exact values and tick counts without waiting. Each
// test calls make first, because animation starts empty.
class StatusItemIconAnimationTest : public ::testing::Test {
 public:
  // Calling this again destroys the previous animation, so a reference from an earlier call must
  // not be used afterwards.
  StatusItemIconAnimation& make(bool reducedMotion) {
    animation.emplace(executor, reducedMotion, [this](double value) { renders.push_back(value); });
    return *animation;
  }

  // Declaration order matters: members are destroyed in reverse, so the animation goes first,
  // while the executor it uses and the vector its callback writes to still exist.
  ManualExecutor executor;
  std::vector<double> renders;
  std::optional<StatusItemIconAnimation> animation;
};

TEST_F(StatusItemIconAnimationTest, TowardsReadyTakesSixteenHundredthsThenStops) {
  auto& icon = make(false);
  icon.setReady(true);
  ASSERT_TRUE(icon.transition());
  EXPECT_DOUBLE_EQ(icon.transition()->duration, 0.16);
  EXPECT_EQ(renders, std::vector<double>{0.0});
  // Half of the 160 ms: the easing p * p * (3 - 2 * p) gives 0.5 at p = 0.5, and the bounds below
  // leave room around it.
  executor.advance(milliseconds(80));
  EXPECT_GT(icon.value(), 0.3);
  EXPECT_LT(icon.value(), 0.7);
  // This reaches 176 ms, one tick interval past the end, so a clock that failed to stop would add
  // a twelfth render.
  executor.advance(milliseconds(96));
  EXPECT_EQ(icon.value(), 1.0);
  EXPECT_EQ(renders.back(), 1.0);
  EXPECT_FALSE(icon.isRunning());
  EXPECT_FALSE(executor.hasPendingWork());
  // Rendered values only grow, one per tick.
  for (std::size_t i = 1; i < renders.size(); ++i) EXPECT_GE(renders[i], renders[i - 1]);
  EXPECT_EQ(renders.size(), 1u + 10u);  // the first render, then ticks at 16, 32, ... 160 ms
}

TEST_F(StatusItemIconAnimationTest, TowardsIdleTakesTwelveHundredths) {
  // Reduced motion brings the icon to 1 at once; switching it off then lets the way back animate
  // over the full distance.
  auto& icon = make(true);
  icon.setReady(true);
  icon.setReducedMotion(false);
  icon.setReady(false);
  ASSERT_TRUE(icon.transition());
  EXPECT_DOUBLE_EQ(icon.transition()->duration, 0.12);
  // 120 ms is no multiple of 16: the seventh tick at 112 ms falls short, and the eighth at 128 ms
  // finishes.
  executor.advance(milliseconds(128));
  EXPECT_EQ(icon.value(), 0.0);
  EXPECT_FALSE(executor.hasPendingWork());
}

TEST_F(StatusItemIconAnimationTest, ReversalStartsFromTheShownValueWithAScaledDuration) {
  auto& icon = make(false);
  icon.setReady(true);
  executor.advance(milliseconds(48));  // three ticks
  const auto startedAt = icon.transition()->startedAt;
  // p is 0.3, so shown is 0.09 * 2.4 = 0.216 and the way back lasts 0.12 * 0.216, about 26 ms,
  // which the second tick at 32 ms covers.
  const double p = 0.048 / 0.16;
  const double shown = p * p * (3 - 2 * p);
  // Read before the reversal, which starts a new generation.
  const std::uint64_t generation = icon.generation();
  icon.setReady(false);
  ASSERT_TRUE(icon.transition());
  EXPECT_NEAR(icon.transition()->from, shown, 1e-9);
  EXPECT_NEAR(icon.transition()->duration, 0.12 * shown, 1e-9);
  EXPECT_GT(icon.transition()->startedAt, startedAt);
  EXPECT_FALSE(icon.advance(generation));  // the clock of the first transition is stale
  executor.advance(milliseconds(48));
  EXPECT_EQ(icon.value(), 0.0);
  EXPECT_FALSE(executor.hasPendingWork());
}

TEST_F(StatusItemIconAnimationTest, TheSameAimTwiceDoesNotRestart) {
  auto& icon = make(false);
  icon.setReady(true);
  const auto generation = icon.generation();
  const auto startedAt = icon.transition()->startedAt;
  executor.advance(milliseconds(16));
  icon.setReady(true);
  EXPECT_EQ(icon.generation(), generation);
  EXPECT_EQ(icon.transition()->startedAt, startedAt);
  icon.setReady(false);
  icon.setReady(false);
  // Two calls with the same aim raise the generation once.
  EXPECT_EQ(icon.generation(), generation + 1);
}

TEST_F(StatusItemIconAnimationTest, ReducedMotionJumpsWithOneRender) {
  auto& icon = make(true);
  icon.setReady(true);
  EXPECT_EQ(renders, std::vector<double>{1.0});
  EXPECT_FALSE(icon.isRunning());
  EXPECT_FALSE(executor.hasPendingWork());
}

TEST_F(StatusItemIconAnimationTest, ReducedMotionDuringATransitionJumpsToTheTarget) {
  auto& icon = make(false);
  icon.setReady(true);
  executor.advance(milliseconds(32));
  // Drops the renders of the first 32 ms, so that only the jump is counted.
  renders.clear();
  icon.setReducedMotion(true);
  EXPECT_EQ(renders, std::vector<double>{1.0});
  EXPECT_FALSE(icon.isRunning());
  executor.advance(milliseconds(200));
  EXPECT_EQ(renders, std::vector<double>{1.0});  // the old clock renders nothing more
  // Turning it off again changes nothing until the next aim.
  icon.setReducedMotion(false);
  EXPECT_EQ(renders.size(), 1u);
}

TEST_F(StatusItemIconAnimationTest, AStaleGenerationStaysSilent) {
  auto& icon = make(false);
  icon.setReady(true);
  const auto stale = icon.generation();
  icon.finish();
  renders.clear();
  EXPECT_FALSE(icon.advance(stale));
  EXPECT_TRUE(renders.empty());
}

TEST_F(StatusItemIconAnimationTest, DestroyedAnimationLeavesNoLiveTick) {
  auto& icon = make(false);
  icon.setReady(true);
  // From here icon refers to a destroyed object; only the executor and renders may be used.
  animation.reset();
  renders.clear();
  executor.advance(milliseconds(200));
  EXPECT_TRUE(renders.empty());
}

}  // namespace
}  // namespace glossweave
