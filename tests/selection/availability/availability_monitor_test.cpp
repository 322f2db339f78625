// The availability monitor: which worker updates it takes, what it reports, and its generations.

#include <gtest/gtest.h>

#include "selection/accessibility_selection_monitor.h"
#include "selection/sim_fixture.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Availability = SelectionAvailability;

// A worker whose publications the test makes by hand.
class ScriptedWorker final : public SelectionAvailabilityWorking {
 public:
  struct Observation {
    SourceApplicationID source;
    std::uint64_t generation;
    SelectionAvailabilityPublish publish;
  };
  std::vector<Observation>* observations;
  int* clears;
  int* stops;
  ScriptedWorker(std::vector<Observation>* o, int* c, int* s) : observations(o), clears(c), stops(s) {}
  void observe(SourceApplicationID source, std::uint64_t generation,
               SelectionAvailabilityPublish publish) override {
    observations->push_back({source, generation, std::move(publish)});
  }
  void clear() override { ++*clears; }
  void stop() override { ++*stops; }
};

class AvailabilityMonitorTest : public ::testing::Test {
 public:
  ManualExecutor main;
  std::vector<ScriptedWorker::Observation> observations;
  int clears = 0;
  int stops = 0;
  AccessibilitySelectionMonitor monitor{std::make_unique<ScriptedWorker>(&observations, &clears, &stops),
                                        main};
  std::vector<Availability> changes;
  SourceApplicationID a{501, WallTime(std::chrono::seconds(100))};
  SourceApplicationID b{502, WallTime(std::chrono::seconds(200))};

  AvailabilityMonitorTest() {
    monitor.onChange = [this](Availability availability) { changes.push_back(availability); };
  }

  // Publishes from "the metadata thread"; the monitor takes it on a later main-executor turn.
  void publish(const SourceApplicationID& source, std::uint64_t generation, std::uint64_t sequence,
               Availability availability, std::optional<SelectionTarget> target) {
    observations.back().publish(
        SelectionAvailabilityUpdate{source, generation, sequence, availability, target});
    main.runUntilIdle();
  }
  ApplicationActivitySnapshot snapshot(SourceApplicationID id, std::uint64_t revision) {
    return {ActiveApplication::source(id), revision};
  }
};

TEST_F(AvailabilityMonitorTest, TakesOnlyNewerUpdatesOfTheCurrentObservation) {
  monitor.observe(snapshot(a, 1));
  ASSERT_EQ(observations.size(), 1u);
  const std::uint64_t first = observations[0].generation;
  auto target = SelectionTarget::make(a);
  publish(a, first, 1, Availability::idle, std::nullopt);
  EXPECT_TRUE(changes.empty());  // idle without a target changes nothing
  publish(a, first, 3, Availability::ready, target);
  publish(a, first, 2, Availability::idle, std::nullopt);  // overtaken by 3
  EXPECT_EQ(changes, std::vector{Availability::ready});
  EXPECT_EQ(monitor.target(), target);

  publish(b, first, 4, Availability::idle, std::nullopt);  // another source
  EXPECT_EQ(changes, std::vector{Availability::ready});

  // A new observation reports idle at once and forgets the target; the old generation is dropped.
  monitor.observe(snapshot(b, 2));
  EXPECT_EQ(changes, (std::vector{Availability::ready, Availability::idle}));
  EXPECT_FALSE(monitor.target());
  observations[0].publish(SelectionAvailabilityUpdate{a, first, 5, Availability::ready, target});
  main.runUntilIdle();
  EXPECT_EQ(changes.size(), 2u);

  // A new target alone is reported, with the unchanged availability.
  auto windowTarget = SelectionTarget::make(b);
  publish(b, observations.back().generation, 1, Availability::idle, std::nullopt);
  publish(b, observations.back().generation, 2, Availability::idle, windowTarget);
  EXPECT_EQ(changes, (std::vector{Availability::ready, Availability::idle, Availability::idle}));
  EXPECT_EQ(monitor.target(), windowTarget);
}

TEST_F(AvailabilityMonitorTest, ObservesEachSnapshotOnce) {
  monitor.observe(snapshot(a, 1));
  monitor.observe(snapshot(a, 1));
  EXPECT_EQ(observations.size(), 1u);
  monitor.observe(snapshot(a, 2));
  EXPECT_EQ(observations.size(), 2u);
  EXPECT_GT(observations[1].generation, observations[0].generation);

  monitor.observe({ActiveApplication::glossweave(), 2});
  monitor.observe({ActiveApplication::unknown(), 3});
  monitor.observe(snapshot(SourceApplicationID{0, a.launchDate}, 4));
  EXPECT_EQ(observations.size(), 2u);
  EXPECT_EQ(clears, 3);
  EXPECT_FALSE(monitor.target());
}

TEST_F(AvailabilityMonitorTest, RefreshStartsANewGenerationForTheSameSnapshot) {
  monitor.refresh();
  EXPECT_TRUE(observations.empty());
  monitor.observe(snapshot(a, 1));
  monitor.refresh();
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[1].source, a);
  EXPECT_EQ(observations[1].generation, observations[0].generation + 1);
}

TEST_F(AvailabilityMonitorTest, TerminationOfTheObservedSourceOnly) {
  monitor.observe(snapshot(a, 1));
  publish(a, observations[0].generation, 1, Availability::ready, SelectionTarget::make(a));
  monitor.sourceTerminated(b);
  EXPECT_EQ(changes, std::vector{Availability::ready});
  EXPECT_EQ(clears, 0);
  monitor.sourceTerminated(
      SourceApplicationID{a.processIdentifier, b.launchDate});  // a relaunch is another source
  EXPECT_EQ(clears, 0);
  monitor.sourceTerminated(a);
  EXPECT_EQ(changes, (std::vector{Availability::ready, Availability::idle}));
  EXPECT_FALSE(monitor.target());
  EXPECT_EQ(clears, 1);
  publish(a, observations[0].generation, 2, Availability::ready, SelectionTarget::make(a));
  EXPECT_EQ(changes.size(), 2u);
}

TEST_F(AvailabilityMonitorTest, StopIsFinal) {
  monitor.observe(snapshot(a, 1));
  publish(a, observations[0].generation, 1, Availability::ready, SelectionTarget::make(a));
  monitor.stop();
  monitor.stop();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(changes, (std::vector{Availability::ready, Availability::idle}));
  monitor.observe(snapshot(b, 2));
  monitor.refresh();
  publish(a, observations[0].generation, 2, Availability::ready, SelectionTarget::make(a));
  EXPECT_EQ(observations.size(), 1u);
  EXPECT_EQ(changes.size(), 2u);
}

TEST_F(AvailabilityMonitorTest, LateUpdateAfterTheMonitorIsGoneIsDropped) {
  auto owned = std::make_unique<AccessibilitySelectionMonitor>(
      std::make_unique<ScriptedWorker>(&observations, &clears, &stops), main);
  owned->observe(snapshot(a, 1));
  auto publishLater = observations.back().publish;
  owned.reset();
  publishLater(SelectionAvailabilityUpdate{a, 1, 1, Availability::ready, std::nullopt});
  main.runUntilIdle();  // no crash, nothing to report to
  EXPECT_EQ(stops, 1);
}

// The monitor over the real worker on the simulated desktop.
class AvailabilityOnDesktopTest : public ::testing::Test, public testing::SimDesktopFixture {
 public:
  ManualExecutor metadata;
  SystemSelectionAvailabilityAXClient client{desktop};
  ManualSelectionAvailabilityExecutor executor{metadata};
  AccessibilitySelectionMonitor monitor{std::make_unique<SelectionAvailabilityWorker>(client, executor),
                                        main};
  std::vector<Availability> changes;

  AvailabilityOnDesktopTest() {
    monitor.onChange = [this](Availability availability) { changes.push_back(availability); };
  }
  ~AvailabilityOnDesktopTest() override {
    monitor.stop();
    settle();
  }
  void settle() {
    while (metadata.runUntilIdle() + main.runUntilIdle() > 0) {
    }
  }
};

TEST_F(AvailabilityOnDesktopTest, SwitchingApplications) {
  monitor.observe({ActiveApplication::source(sourceID()), 1});
  settle();
  EXPECT_EQ(changes, std::vector{Availability::ready});
  ASSERT_TRUE(monitor.target());
  EXPECT_EQ(monitor.target()->accessibility->element(), AXElement(field));

  // Another application with an empty field comes to the front.
  auto other = desktop.launch(otherPid, main.wallNow());
  auto otherWindow = desktop.addWindow(other);
  auto otherField = desktop.addElement(other, otherWindow, "AXTextArea");
  desktop.focus(other, otherField);
  monitor.observe({ActiveApplication::source(SourceApplicationID{otherPid, *other->launch}), 2});
  EXPECT_EQ(changes, (std::vector{Availability::ready, Availability::idle}));  // at once
  settle();
  ASSERT_TRUE(monitor.target());
  EXPECT_EQ(monitor.target()->accessibility->element(), AXElement(otherField));
  EXPECT_EQ(changes.back(), Availability::idle);

  // The first application's selection no longer matters.
  desktop.select(field, "changed", {{0, 7}});
  settle();
  EXPECT_EQ(monitor.target()->accessibility->element(), AXElement(otherField));
  desktop.select(otherField, "now", {{0, 3}});
  settle();
  EXPECT_EQ(changes.back(), Availability::ready);

  // Its termination is reported by the shell: idle, no target, and the observer goes.
  desktop.terminate(other);
  monitor.sourceTerminated(SourceApplicationID{otherPid, *other->launch});
  settle();
  EXPECT_EQ(changes.back(), Availability::idle);
  EXPECT_FALSE(monitor.target());
  EXPECT_EQ(desktop.observerCount(), 0u);
}

// The production monitor, its accessibility work on the real metadata thread.
TEST(AvailabilityOnItsThreadTest, ReportsFromTheMetadataThread) {
  testing::SimDesktopFixture fixture;
  auto monitor = AccessibilitySelectionMonitor::system(fixture.desktop, fixture.main);
  std::vector<Availability> changes;
  monitor->onChange = [&](Availability availability) { changes.push_back(availability); };

  std::string threadName;
  fixture.desktop.setKeyEventHook({});
  monitor->observe({ActiveApplication::source(fixture.sourceID()), 1});
  ASSERT_TRUE(fixture.main.runUntil([&] { return !changes.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(changes, std::vector{Availability::ready});
  ASSERT_TRUE(monitor->target());
  EXPECT_EQ(monitor->target()->accessibility->element(), AXElement(fixture.field));

  // A selection change made on this thread reaches the observer on the metadata thread.
  fixture.desktop.select(fixture.field, "", {{0, 0}});
  ASSERT_TRUE(fixture.main.runUntil([&] { return changes.size() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(changes.back(), Availability::idle);
  monitor->stop();
  monitor.reset();  // joins the thread after its final teardown
  EXPECT_EQ(fixture.desktop.observerCount(), 0u);
}

// Where the accessible tree shows no selection (an application not on the accessibility bus, a page
// whose selection is not in its focused element), the active application taking the offered selection
// (X11's PRIMARY) shows one; another program taking it withdraws that. Once the accessible tree has
// shown a selection of the application, it alone decides: toolkits keep PRIMARY after deselecting.
TEST(AvailabilityMonitorOfferedTest, TheOfferedSelectionStandsInWhereTheAccessibleTreeShowsNone) {
  ManualExecutor main;
  SimDesktop desktop(main);
  std::vector<ScriptedWorker::Observation> observations;
  int clears = 0;
  int stops = 0;
  AccessibilitySelectionMonitor monitor{std::make_unique<ScriptedWorker>(&observations, &clears, &stops),
                                        main, AccessibilitySelectionMonitor::Offered{&desktop}};
  std::vector<Availability> changes;
  monitor.onChange = [&](Availability availability) { changes.push_back(availability); };
  const SourceApplicationID tk{601, WallTime(std::chrono::seconds(100))};
  const SourceApplicationID other{602, WallTime(std::chrono::seconds(200))};
  auto offer = [&](std::optional<std::int32_t> owner) {
    desktop.setOfferedSelection("words", owner);
    main.runUntilIdle();
  };
  auto accessible = [&](std::uint64_t sequence, Availability availability) {
    observations.back().publish(SelectionAvailabilityUpdate{tk, observations.back().generation, sequence,
                                                            availability, std::nullopt});
    main.runUntilIdle();
  };

  // Taken before the application was observed: nothing is known of it.
  offer(tk.processIdentifier);
  monitor.observe({ActiveApplication::source(tk), 1});
  EXPECT_EQ(monitor.availability(), Availability::idle);
  accessible(1, Availability::idle);

  offer(other.processIdentifier);
  EXPECT_EQ(monitor.availability(), Availability::idle);
  offer(tk.processIdentifier);
  EXPECT_EQ(monitor.availability(), Availability::ready);
  ASSERT_TRUE(monitor.target());
  EXPECT_EQ(monitor.target()->source, tk);
  // The accessible tree, which shows no selection here, does not withdraw it.
  accessible(2, Availability::idle);
  EXPECT_EQ(monitor.availability(), Availability::ready);
  EXPECT_TRUE(monitor.target());
  offer(other.processIdentifier);
  EXPECT_EQ(monitor.availability(), Availability::idle);
  offer(tk.processIdentifier);
  EXPECT_EQ(monitor.availability(), Availability::ready);

  // Once the accessible tree showed a selection, its idle is the answer, PRIMARY or not.
  accessible(3, Availability::ready);
  accessible(4, Availability::idle);
  EXPECT_EQ(monitor.availability(), Availability::idle);
  offer(other.processIdentifier);
  offer(tk.processIdentifier);
  EXPECT_EQ(monitor.availability(), Availability::idle);
  EXPECT_EQ(changes, (std::vector{Availability::ready, Availability::idle, Availability::ready,
                                  Availability::ready, Availability::idle}));

  // Another application observed: what the last one offered counts for nothing.
  monitor.observe({ActiveApplication::source(other), 2});
  EXPECT_EQ(monitor.availability(), Availability::idle);
}

// Once the application took the offered selection, the light follows what it offers now, asked once
// a second: a Tk text keeps owning PRIMARY once its selection is cleared, offering no text there, and
// takes nothing new for a new selection while it owns it. No light comes from it while captures would
// be refused (accessibility off), and nothing is followed while no application is observed.
TEST(AvailabilityMonitorOfferedTest, TheLightFollowsWhatTheApplicationOffersNow) {
  ManualExecutor main;
  SimDesktop desktop(main);
  std::vector<ScriptedWorker::Observation> observations;
  int clears = 0;
  int stops = 0;
  bool capturesPossible = true;
  AccessibilitySelectionMonitor monitor{
      std::make_unique<ScriptedWorker>(&observations, &clears, &stops), main,
      AccessibilitySelectionMonitor::Offered{&desktop, nullptr,
                                             [&capturesPossible] { return capturesPossible; }}};
  const SourceApplicationID tk{601, WallTime(std::chrono::seconds(100))};
  const SourceApplicationID other{602, WallTime(std::chrono::seconds(200))};
  EXPECT_EQ(desktop.offeredSelectionObserverCount(), 0u);
  monitor.observe({ActiveApplication::source(tk), 1});
  EXPECT_EQ(desktop.offeredSelectionObserverCount(), 1u);
  desktop.setOfferedSelection("a line", tk.processIdentifier);
  main.runUntilIdle();
  EXPECT_EQ(monitor.availability(), Availability::ready);

  const Duration follow = AccessibilitySelectionMonitor::offeredFollowInterval;
  struct Step {
    const char* what;
    std::optional<std::string> text;
    bool capturesPossible;
    Availability expected;
  };
  const std::vector<Step> steps = {
      {"a click clears the selection", "", true, Availability::idle},
      {"a word double-clicked", "word", true, Availability::ready},
      {"accessibility off", "word", false, Availability::idle},
      {"accessibility back", "word", true, Availability::ready},
      {"nothing offered", std::nullopt, true, Availability::idle},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    desktop.setOfferedText(step.text);
    capturesPossible = step.capturesPossible;
    main.advance(follow);
    main.runUntilIdle();
    EXPECT_EQ(monitor.availability(), step.expected);
  }
  // A selection of megabytes: whether there is any text is told by its first bytes, and the rest is
  // not handed over each second.
  desktop.setOfferedText(std::string(4 * 1024 * 1024, 'w'));
  const std::size_t handedOver = desktop.offeredBytesHandedOver();
  for (int look = 0; look < 6; ++look) {
    main.advance(follow);
    main.runUntilIdle();
  }
  EXPECT_EQ(monitor.availability(), Availability::ready);
  EXPECT_LT(desktop.offeredBytesHandedOver() - handedOver, 1024u);
  // Another program's selection: its PRIMARY is not this application's.
  desktop.setOfferedText("word");
  main.advance(follow);
  desktop.setOfferedSelection("elsewhere", other.processIdentifier);
  main.advance(follow);
  main.runUntilIdle();
  EXPECT_EQ(monitor.availability(), Availability::idle);

  monitor.stop();
  EXPECT_EQ(desktop.offeredSelectionObserverCount(), 0u);
}

// An application off the accessibility tree (Tk, a terminal) that owns the offered selection as it
// comes to the front shows what it offers then (a selection made before, or while it owned it
// already), and is followed from then on. One on the tree, or one nobody can tell of, is not: its
// toolkit keeps PRIMARY, with its old text, after its selection is cleared.
TEST(AvailabilityMonitorOfferedTest, AnApplicationOffTheTreeShowsWhatItOffersAsItComesToTheFront) {
  const SourceApplicationID tk{601, WallTime(std::chrono::seconds(100))};
  const SourceApplicationID other{602, WallTime(std::chrono::seconds(200))};
  struct Case {
    const char* what;
    std::optional<bool> registered;
    std::optional<std::int32_t> owner;
    std::optional<std::string> text;
    Availability expected;
  };
  const std::vector<Case> cases = {
      {"off the tree, its selection made before", false, tk.processIdentifier, "a line", Availability::ready},
      {"off the tree, its selection cleared", false, tk.processIdentifier, "", Availability::idle},
      {"off the tree, another program's selection", false, other.processIdentifier, "a line",
       Availability::idle},
      {"on the tree, its old text", true, tk.processIdentifier, "a line", Availability::idle},
      {"not known either way", std::nullopt, tk.processIdentifier, "a line", Availability::idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualExecutor main;
    SimDesktop desktop(main);
    std::vector<ScriptedWorker::Observation> observations;
    int clears = 0;
    int stops = 0;
    AccessibilitySelectionMonitor::Offered offered{&desktop};
    offered.registered = [&c](std::int32_t pid) {
      EXPECT_EQ(pid, 601);
      return c.registered;
    };
    AccessibilitySelectionMonitor monitor{std::make_unique<ScriptedWorker>(&observations, &clears, &stops),
                                          main, offered};
    desktop.setOfferedSelection("a line", c.owner);
    desktop.setOfferedText(c.text);
    monitor.observe({ActiveApplication::source(tk), 1});
    main.runUntilIdle();
    EXPECT_EQ(monitor.availability(), c.expected);
    if (c.expected == Availability::ready) {
      ASSERT_TRUE(monitor.target());
      EXPECT_EQ(monitor.target()->source, tk);
    }

    // A word double-clicked while it owns the selection takes nothing new: it is followed all the same.
    desktop.setOfferedText("word");
    main.advance(AccessibilitySelectionMonitor::offeredFollowInterval);
    main.runUntilIdle();
    const bool followed = c.registered == false && c.owner == tk.processIdentifier;
    EXPECT_EQ(monitor.availability(), followed ? Availability::ready : Availability::idle);
    monitor.stop();
  }
}

}  // namespace
}  // namespace glossweave
