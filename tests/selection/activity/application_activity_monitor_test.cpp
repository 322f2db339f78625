// Activity revisions from activations, and the watch of retained sources' termination.

#include <gtest/gtest.h>

#include "selection/application_activity_monitor.h"
#include "selection/sim_fixture.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

class ActivityTest : public ::testing::Test, public testing::SimDesktopFixture {
 public:
  std::vector<ApplicationActivitySnapshot> activities;
  std::vector<SourceApplicationID> terminations;
  SimApplicationRef other = desktop.launch(otherPid, main.wallNow() - 2h);
  SourceApplicationID otherID() const { return {otherPid, *other->launch}; }

  std::unique_ptr<ApplicationActivityMonitor> makeMonitor() {
    auto monitor = std::make_unique<ApplicationActivityMonitor>(desktop, main);
    monitor->onActivity = [this](ApplicationActivitySnapshot snapshot) { activities.push_back(snapshot); };
    monitor->onTermination = [this](SourceApplicationID id) { terminations.push_back(id); };
    return monitor;
  }
};

TEST_F(ActivityTest, StartingRevision) {
  EXPECT_EQ(makeMonitor()->activity().revision, 1u);  // another application is frontmost
  desktop.bringToFront(desktop.ownApplication());
  main.runUntilIdle();
  EXPECT_EQ(makeMonitor()->activity().revision, 0u);
}

TEST_F(ActivityTest, ActivationsRaiseTheRevision) {
  auto monitor = makeMonitor();
  desktop.bringToFront(other);
  main.runUntilIdle();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0], (ApplicationActivitySnapshot{ActiveApplication::source(otherID()), 2}));

  desktop.bringToFront(desktop.ownApplication());
  desktop.bringToFront(other);
  main.runUntilIdle();
  ASSERT_EQ(activities.size(), 3u);
  // Glossweave's own activation handled while the other is already back in front: reported as is.
  EXPECT_EQ(activities[1], (ApplicationActivitySnapshot{ActiveApplication::source(otherID()), 2}));
  EXPECT_EQ(activities[2], (ApplicationActivitySnapshot{ActiveApplication::source(otherID()), 2}));
  EXPECT_EQ(monitor->currentActivity(), activities[2]);
}

TEST_F(ActivityTest, OvertakenActivationStillCounts) {
  auto monitor = makeMonitor();  // current: the source, revision 1
  auto third = desktop.launch(600, main.wallNow());
  desktop.bringToFront(other);
  desktop.bringToFront(third);
  main.runUntilIdle();
  ASSERT_EQ(activities.size(), 2u);
  const SourceApplicationID thirdID{600, *third->launch};
  // The notification for `other` arrives when `third` is already in front: up by two.
  EXPECT_EQ(activities[0], (ApplicationActivitySnapshot{ActiveApplication::source(thirdID), 3}));
  EXPECT_EQ(activities[1], (ApplicationActivitySnapshot{ActiveApplication::source(thirdID), 3}));
}

TEST_F(ActivityTest, NotificationsThatChangeNothingOrNameNobody) {
  auto monitor = makeMonitor();  // the source in front, revision 1
  desktop.sendActivation(app);
  main.runUntilIdle();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0], (ApplicationActivitySnapshot{ActiveApplication::source(sourceID()), 1}));
  desktop.sendActivation(nullptr);  // no usable identity while the source stays in front
  main.runUntilIdle();
  ASSERT_EQ(activities.size(), 2u);
  EXPECT_EQ(activities[1], (ApplicationActivitySnapshot{ActiveApplication::source(sourceID()), 2}));
}

TEST_F(ActivityTest, TerminationIsReportedOnceAndClearsTheRetention) {
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->ensureTracked(sourceID()));
  ASSERT_TRUE(monitor->ensureTracked(sourceID()));  // the same watch
  monitor->retention.conversations.insert(sourceID());
  ASSERT_TRUE(monitor->trackSelectionSource(sourceID()));
  desktop.terminate(app);
  main.runUntilIdle();
  EXPECT_EQ(terminations, std::vector{sourceID()});
  EXPECT_FALSE(monitor->retention.contains(sourceID()));
  EXPECT_FALSE(monitor->isTracking(sourceID()));
  desktop.terminate(app);
  main.runUntilIdle();
  EXPECT_EQ(terminations.size(), 1u);
}

TEST_F(ActivityTest, ReusedProcessIdentifierIsAnotherApplication) {
  auto monitor = makeMonitor();
  desktop.terminate(app);
  auto relaunched = desktop.launch(sourcePid, main.wallNow());
  main.runUntilIdle();
  EXPECT_FALSE(monitor->ensureTracked(sourceID()));
  EXPECT_FALSE(monitor->trackSelectionSource(sourceID()));
  EXPECT_FALSE(monitor->retention.selectionSource);
  EXPECT_FALSE(monitor->isTracking(sourceID()));
  EXPECT_TRUE(terminations.empty());  // a source already gone is not reported
  const SourceApplicationID newRun{sourcePid, *relaunched->launch};
  EXPECT_TRUE(monitor->ensureTracked(newRun));
  EXPECT_EQ(monitor->application(relaunched.get()), ActiveApplication::source(newRun));
}

TEST_F(ActivityTest, ClassificationOfRunningApplications) {
  auto monitor = makeMonitor();
  EXPECT_EQ(monitor->application(nullptr), ActiveApplication::unknown());
  EXPECT_EQ(monitor->application(desktop.ownApplication().get()), ActiveApplication::glossweave());
  auto undated = desktop.launch(900, std::nullopt);
  EXPECT_EQ(monitor->application(undated.get()), ActiveApplication::unknown());
  EXPECT_FALSE(monitor->ensureTracked(SourceApplicationID{900, main.wallNow()}));
}

TEST_F(ActivityTest, SelectionSourceIsReleasedUnlessAConversationKeepsIt) {
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->trackSelectionSource(sourceID()));
  ASSERT_TRUE(monitor->trackSelectionSource(otherID()));
  EXPECT_FALSE(monitor->isTracking(sourceID()));

  ASSERT_TRUE(monitor->ensureTracked(sourceID()));
  monitor->retention.conversations.insert(sourceID());
  ASSERT_TRUE(monitor->trackSelectionSource(std::nullopt));
  EXPECT_FALSE(monitor->isTracking(otherID()));
  EXPECT_TRUE(monitor->isTracking(sourceID()));

  ASSERT_TRUE(monitor->trackSelectionSource(otherID()));
  monitor->retention.conversations.clear();
  monitor->releaseUnretainedSources();
  EXPECT_FALSE(monitor->isTracking(sourceID()));
  EXPECT_TRUE(monitor->isTracking(otherID()));
  // A released watch reports nothing when its application quits.
  desktop.terminate(app);
  main.runUntilIdle();
  EXPECT_TRUE(terminations.empty());
}

TEST_F(ActivityTest, MonitorGoneBeforeTheTerminationArrives) {
  auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->ensureTracked(sourceID()));
  desktop.terminate(app);  // posts to the main executor
  monitor.reset();
  main.runUntilIdle();
  EXPECT_TRUE(terminations.empty());
}

}  // namespace
}  // namespace glossweave
