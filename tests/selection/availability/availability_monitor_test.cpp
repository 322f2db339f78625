// The availability monitor: which worker updates it takes, what it reports, and its generations.

#include <gtest/gtest.h>

#include <functional>

#include "selection/accessibility_selection_monitor.h"
#include "selection/copy_source_access.h"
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

// A press of the user's in `pid` now (a click, or a key with `key`).
InputEvent pressIn(SimDesktop& desktop, std::int32_t pid, bool key = false) {
  InputEvent event{key ? InputEventType::keyDown : InputEventType::leftMouseDown, 0, desktop.inputTime(), 0,
                   pid};
  event.receiverProcessIdentifier = pid;
  return event;
}

// Where the accessible tree shows no selection (an application not on the accessibility bus, a page
// whose selection is not in its focused element), the active application's take of the offered
// selection (X11's PRIMARY) shows one while no press of the user in it followed the take; another
// program taking it withdraws that. Once the accessible tree has shown a selection of the
// application, it alone decides: toolkits keep PRIMARY after deselecting.
TEST(AvailabilityMonitorOfferedTest, TheOfferedSelectionStandsInWhereTheAccessibleTreeShowsNone) {
  ManualExecutor main;
  SimDesktop desktop(main);
  std::vector<ScriptedWorker::Observation> observations;
  int clears = 0;
  int stops = 0;
  AccessibilitySelectionMonitor::Offered offered{&desktop};
  offered.input = &desktop;
  AccessibilitySelectionMonitor monitor{std::make_unique<ScriptedWorker>(&observations, &clears, &stops),
                                        main, offered};
  const SourceApplicationID tk{601, WallTime(std::chrono::seconds(100))};
  const SourceApplicationID other{602, WallTime(std::chrono::seconds(200))};
  auto offer = [&](std::optional<std::int32_t> owner) {
    main.advance(std::chrono::milliseconds(10));
    desktop.setOfferedSelection("words", owner);
    main.runUntilIdle();
  };
  auto press = [&](std::int32_t pid, bool key) {
    main.advance(std::chrono::milliseconds(10));
    desktop.userInput(pressIn(desktop, pid, key), true);
    main.runUntilIdle();
  };
  auto accessible = [&](std::uint64_t sequence, Availability availability) {
    observations.back().publish(SelectionAvailabilityUpdate{tk, observations.back().generation, sequence,
                                                            availability, std::nullopt});
    main.runUntilIdle();
  };

  // Taken before the application came to the front, and nothing pressed in it since: still its
  // selection (it came forward by its frame, or by Alt+Tab).
  offer(tk.processIdentifier);
  press(other.processIdentifier, false);
  monitor.observe({ActiveApplication::source(tk), 1});
  main.runUntilIdle();
  EXPECT_EQ(monitor.availability(), Availability::ready);
  accessible(1, Availability::idle);
  EXPECT_EQ(monitor.availability(), Availability::ready);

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
  // A key in it that did not take it again (Esc, C-g, a caret move) ended it; a new take lights again.
  press(tk.processIdentifier, true);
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

  // Another application observed: what the last one offered counts for nothing.
  monitor.observe({ActiveApplication::source(other), 2});
  EXPECT_EQ(monitor.availability(), Availability::idle);
}

// Which presses end a take: the user's own, in the application that took it, that can change a
// selection there. A take stamped with the press that made it (the same instant) is current.
TEST(AvailabilityMonitorOfferedTest, OnlyTheUsersPressesInTheOwnerThatChangeASelectionEndItsTake) {
  const SourceApplicationID tk{601, WallTime(std::chrono::seconds(100))};
  struct Case {
    const char* what;
    std::function<void(InputEvent&)> press;
    Availability expected;
  };
  const std::vector<Case> cases = {
      {"a click in it", [](InputEvent&) {}, Availability::idle},
      {"a key in it", [](InputEvent& e) { e.type = InputEventType::keyDown; }, Availability::idle},
      {"a right click in it", [](InputEvent& e) { e.type = InputEventType::rightMouseDown; },
       Availability::idle},
      {"a click whose window cannot be told, while it has the focus",
       [](InputEvent& e) { e.receiverProcessIdentifier = 0; }, Availability::idle},
      {"a click on its frame (the window manager's)", [](InputEvent& e) { e.receiverProcessIdentifier = 99; },
       Availability::ready},
      {"a modifier alone, or Alt+Tab",
       [](InputEvent& e) {
         e.type = InputEventType::keyDown;
         e.inertKey = true;
       },
       Availability::ready},
      {"the user's Ctrl+C",
       [](InputEvent& e) {
         e.type = InputEventType::keyDown;
         e.copyKey = true;
       },
       Availability::ready},
      {"our own copy keystroke", [](InputEvent& e) { e.sourceUserData = ownEventMarker; },
       Availability::ready},
      {"the press that made the take", [](InputEvent& e) { e.timestamp -= 0.010; }, Availability::ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualExecutor main;
    SimDesktop desktop(main);
    std::vector<ScriptedWorker::Observation> observations;
    int clears = 0;
    int stops = 0;
    AccessibilitySelectionMonitor::Offered offered{&desktop};
    offered.input = &desktop;
    AccessibilitySelectionMonitor monitor{std::make_unique<ScriptedWorker>(&observations, &clears, &stops),
                                          main, offered};
    monitor.observe({ActiveApplication::source(tk), 1});
    main.advance(std::chrono::milliseconds(10));
    InputEvent press = pressIn(desktop, tk.processIdentifier);
    press.processIdentifier = tk.processIdentifier;
    main.advance(std::chrono::milliseconds(10));
    desktop.setOfferedSelection("a line", tk.processIdentifier);
    main.runUntilIdle();
    ASSERT_EQ(monitor.availability(), Availability::ready);
    press.timestamp = desktop.inputTime() + 0.005;
    main.advance(std::chrono::milliseconds(10));
    c.press(press);
    desktop.userInput(press, true);
    main.runUntilIdle();
    EXPECT_EQ(monitor.availability(), c.expected);
    monitor.stop();
  }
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
                                             [&capturesPossible] { return capturesPossible; }, &desktop,
                                             [](std::int32_t) { return OfferedOwner::servesCurrent; }}};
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

// An application that owns the offered selection as it comes to the front shows what it offers then,
// while no press in it followed its take, and is followed from then on (a word double-clicked while it
// owns the selection takes nothing new). A terminal's take counts only where the user's own pointer
// selection made it: a program in it printing an escape sequence after the user's Return is not the
// user.
TEST(AvailabilityMonitorOfferedTest, AnApplicationOwningTheOfferedSelectionAsItComesToTheFrontShowsIt) {
  const SourceApplicationID tk{601, WallTime(std::chrono::seconds(100))};
  const SourceApplicationID other{602, WallTime(std::chrono::seconds(200))};
  enum class Before { nothing, pointerInIt, keyInIt, clickInItAfter, keyElsewhereAfter };
  using enum OfferedOwner;
  struct Case {
    const char* what;
    OfferedOwner kind;
    Before before;
    std::optional<std::int32_t> owner;
    std::optional<std::string> text;
    Availability expected;
  };
  const std::vector<Case> cases = {
      {"its selection made before", retakes, Before::nothing, tk.processIdentifier, "a line",
       Availability::ready},
      {"its selection cleared, no text offered", retakes, Before::nothing, tk.processIdentifier, "",
       Availability::idle},
      {"a click in it after its take", retakes, Before::clickInItAfter, tk.processIdentifier, "a line",
       Availability::idle},
      {"keys elsewhere after its take", retakes, Before::keyElsewhereAfter, tk.processIdentifier, "a line",
       Availability::ready},
      {"another program's selection", retakes, Before::nothing, other.processIdentifier, "a line",
       Availability::idle},
      {"a terminal, the user's pointer selection", terminal, Before::pointerInIt, tk.processIdentifier,
       "a line", Availability::ready},
      {"a terminal, taken after a key (a program's escape sequence)", terminal, Before::keyInIt,
       tk.processIdentifier, "a line", Availability::idle},
      {"a terminal, taken with no press at all", terminal, Before::nothing, tk.processIdentifier, "a line",
       Availability::idle},
      {"gvim, taken by the key that extended its Visual text", retakesAtTheEnd, Before::keyInIt,
       tk.processIdentifier, "a line", Availability::idle},
      {"Tk, its selection cleared after a click in it", servesCurrent, Before::clickInItAfter,
       tk.processIdentifier, "", Availability::idle},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualExecutor main;
    SimDesktop desktop(main);
    std::vector<ScriptedWorker::Observation> observations;
    int clears = 0;
    int stops = 0;
    AccessibilitySelectionMonitor::Offered offered{&desktop};
    offered.input = &desktop;
    offered.ownerKind = [&c](std::int32_t pid) { return pid == 601 ? c.kind : OfferedOwner::retakes; };
    AccessibilitySelectionMonitor monitor{std::make_unique<ScriptedWorker>(&observations, &clears, &stops),
                                          main, offered};
    auto press = [&](std::int32_t pid, bool key) {
      main.advance(std::chrono::milliseconds(10));
      desktop.userInput(pressIn(desktop, pid, key), true);
      main.runUntilIdle();
    };
    if (c.before == Before::pointerInIt) press(tk.processIdentifier, false);
    if (c.before == Before::keyInIt) press(tk.processIdentifier, true);
    main.advance(std::chrono::milliseconds(10));
    desktop.setOfferedSelection("a line", c.owner);
    desktop.setOfferedText(c.text);
    if (c.before == Before::clickInItAfter) press(tk.processIdentifier, false);
    if (c.before == Before::keyElsewhereAfter) press(other.processIdentifier, true);
    monitor.observe({ActiveApplication::source(tk), 1});
    main.runUntilIdle();
    EXPECT_EQ(monitor.availability(), c.expected);
    if (c.expected == Availability::ready) {
      ASSERT_TRUE(monitor.target());
      EXPECT_EQ(monitor.target()->source, tk);
      EXPECT_TRUE(monitor.observedOffer(tk).takeCurrent);
    }

    // A word double-clicked in Tk while it owns the selection takes nothing new: what it offers is
    // followed. Another owner's offer changes only with a take: it is not asked again meanwhile.
    const std::size_t handedOver = desktop.offeredBytesHandedOver();
    desktop.setOfferedText("word");
    for (int look = 0; look < 3; ++look) main.advance(AccessibilitySelectionMonitor::offeredFollowInterval);
    main.runUntilIdle();
    const bool followed = c.kind == servesCurrent;
    EXPECT_EQ(monitor.availability(), followed ? Availability::ready : c.expected);
    if (!followed) {
      EXPECT_EQ(desktop.offeredBytesHandedOver(), handedOver);
    }
    monitor.stop();
  }
}

}  // namespace
}  // namespace glossweave
