// The session wired to the real availability monitor, as the application shell wires them, over a
// scripted availability worker.

#include <gtest/gtest.h>

#include "selection/accessibility_selection_monitor.h"
#include "session/session_fixture.h"

namespace glossweave {
namespace {

using namespace testing;

// Publishes what the test says for the observation the monitor asked for last.
class ScriptedWorker final : public SelectionAvailabilityWorking {
 public:
  void observe(SourceApplicationID source, std::uint64_t generation,
               SelectionAvailabilityPublish publish) override {
    source_ = source;
    generation_ = generation;
    sequence_ = 0;
    publish_ = std::move(publish);
  }
  void clear() override { publish_ = nullptr; }
  void stop() override { publish_ = nullptr; }

  void report(SelectionAvailability availability, std::optional<SelectionTarget> target) {
    ASSERT_TRUE(publish_);
    publish_(SelectionAvailabilityUpdate{source_, generation_, ++sequence_, availability, std::move(target)});
  }

 private:
  SourceApplicationID source_;
  std::uint64_t generation_ = 0;
  std::uint64_t sequence_ = 0;
  SelectionAvailabilityPublish publish_;
};

class MonitorWiringTest : public SessionTest {
 protected:
  MonitorWiringTest() {
    auto scripted = std::make_unique<ScriptedWorker>();
    worker = scripted.get();
    monitor = std::make_unique<AccessibilitySelectionMonitor>(std::move(scripted), executor);
    monitor->onChange = [this](SelectionAvailability availability) {
      session->selectionAvailabilityChanged(availability, monitor->target());
    };
    auto record = session->onObserveSelection;
    session->onObserveSelection = [this, record](const ApplicationActivitySnapshot& observed) {
      record(observed);
      monitor->observe(observed);
    };
    session->onRefreshSelection = [this] { monitor->refresh(); };
    session->startSelectionObservation();
    events.clear();
  }
  ~MonitorWiringTest() override { monitor->onChange = nullptr; }

  void report(SelectionAvailability availability, std::optional<SelectionTarget> target) {
    worker->report(availability, std::move(target));
    executor.runUntilIdle();
  }

  ScriptedWorker* worker = nullptr;
  std::unique_ptr<AccessibilitySelectionMonitor> monitor;
};

// The monitor starts every new observation idle and without a target, and says so only when it was
// ready. A readiness the session kept from the application the user left (its reports were set aside
// during a menu hand-off) must not be offered for the next application: there it would make a click
// show an old conversation instead of reading the selection.
TEST_F(MonitorWiringTest, ANewObservationNeverKeepsTheReadinessOfTheApplicationLeft) {
  const SourceApplicationID third = app(43);
  // A conversation of the third application, read at its first ready revision, then closed.
  switchTo(front(third));
  report(SelectionAvailability::ready, SelectionTarget::make(third));
  reader->enqueue(selected(third, "Texte de la troisième application"));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_EQ(session->phase().kind(), SessionPhase::Kind::conversation);
  session->dismissPopup(*session->displayedTicket());
  ASSERT_EQ(reader->reads.size(), 1u);

  // The editor's selection is ready; the user reaches for the menu bar while the browser comes forward.
  switchTo(front(editor));
  report(SelectionAvailability::ready, SelectionTarget::make(editor));
  ASSERT_EQ(session->selectionAvailability(), SelectionAvailability::ready);
  session->isMenuBarInteraction = [] { return true; };
  switchTo(front(browser));
  ASSERT_TRUE(session->handoffTarget());
  // Meanwhile the editor's selection goes away; the session keeps the hand-off.
  report(SelectionAvailability::idle, std::nullopt);
  session->isMenuBarInteraction = [] { return false; };

  // The user goes to the third application instead: the monitor starts there idle, silently.
  events.clear();
  switchTo(front(third));
  EXPECT_FALSE(session->handoffTarget());
  EXPECT_EQ(monitor->availability(), SelectionAvailability::idle);
  EXPECT_EQ(session->selectionAvailability(), SelectionAvailability::idle);
  EXPECT_EQ(availabilityReports(), std::vector{SelectionAvailability::idle});

  // A click reads the third application's selection instead of showing its old conversation.
  reader->enqueue(selected(third, "Un nouveau texte"));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  EXPECT_EQ(reader->reads.size(), 2u);
  EXPECT_EQ(session->contexts().contexts().at(third)->conversation().original().sourceText(),
            "Un nouveau texte");
}

// A target the monitor dropped without a report (it was idle, with a window target) is not kept for
// the next click: the click reads with a fresh target, without the old element.
TEST_F(MonitorWiringTest, ATargetTheMonitorDroppedIsNotOffered) {
  const SelectionTarget windowTarget =
      SelectionTarget::make(editor, std::make_shared<AccessibilityTargetReference>(nullptr, nullptr));
  report(SelectionAvailability::idle, windowTarget);
  ASSERT_EQ(session->observedTarget(), windowTarget);
  // This application comes forward and the editor again: a new observation of the same source.
  switchTo({ActiveApplication::glossweave(), activity.revision});
  switchTo(front(editor));
  EXPECT_FALSE(monitor->target());
  EXPECT_FALSE(session->observedTarget());
  reader->enqueue(selected(editor, "Ein Text"));
  session->statusIconClicked(anchor);
  executor.runUntilIdle();
  ASSERT_EQ(reader->reads.size(), 1u);
  EXPECT_NE(reader->reads[0].target, windowTarget);
}

TEST_F(MonitorWiringTest, AReadyMonitorReportsIdleAtTheSwitchAndCountsItForTheNewSource) {
  report(SelectionAvailability::ready, SelectionTarget::make(editor));
  events.clear();
  switchTo(front(browser));
  EXPECT_EQ(availabilityReports(), std::vector{SelectionAvailability::idle});
  EXPECT_EQ(session->selectionRevision(browser), 1u);
  EXPECT_EQ(session->selectionRevision(editor), 1u);
  report(SelectionAvailability::ready, SelectionTarget::make(browser));
  EXPECT_EQ(session->selectionAvailability(), SelectionAvailability::ready);
  EXPECT_EQ(session->observedTarget()->source, browser);
}

}  // namespace
}  // namespace glossweave
