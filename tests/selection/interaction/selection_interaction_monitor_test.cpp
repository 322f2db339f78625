// The user's presses as the interaction monitor reports them.

#include <gtest/gtest.h>

#include "selection/copy_source_access.h"
#include "selection/selection_interaction_monitor.h"
#include "selection/sim_fixture.h"

namespace glossweave {
namespace {

// Drives a SelectionInteractionMonitor against the simulated desktop and records what its two
// callbacks report. The constructor sets both callbacks before it starts the monitor, so a test
// begins with the monitor already listening. press() places the pointer, sends one input event and
// drains the executor, so the results can be checked on the next line. The recorded presses and
// the outside counter add up over a whole test, so the expected numbers are totals.
class InteractionTest : public ::testing::Test, public testing::SimDesktopFixture {
 public:
  SelectionInteractionMonitor monitor{desktop, desktop};
  std::vector<PointerInteraction> presses;
  int external = 0;
  std::optional<InputEventType> lastExternal;  // the kind of the last outside interaction

  InteractionTest() {
    monitor.onPointerDown = [this](PointerInteraction press) { presses.push_back(press); };
    monitor.onExternalInteraction = [this](InputEventType type) {
      ++external;
      lastExternal = type;
    };
    monitor.start();
  }
  // The event carries no position, so the pointer must be moved first for the monitor to tell a
  // menu bar press from one in a window. The fixed 7 and 12.5 are what PressesAndKeys looks for in
  // the reported press.
  void press(InputEventType type, bool isExternal, Point at, std::optional<std::int64_t> marker = 0) {
    desktop.setMouseLocation(at);
    desktop.userInput(InputEvent{type, 7, 12.5, marker}, isExternal);
    main.runUntilIdle();
  }
  static constexpr Point inWindow{500, 500};
  static constexpr Point inMenuBar{500, 10};
};

TEST_F(InteractionTest, PressesAndKeys) {
  monitor.start();  // a second start installs nothing more
  EXPECT_EQ(desktop.monitorCount(), 2u);

  press(InputEventType::leftMouseDown, true, inWindow);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_TRUE(presses[0].isExternal);
  EXPECT_EQ(presses[0].windowNumber, 7);
  EXPECT_EQ(presses[0].timestamp, 12.5);
  EXPECT_EQ(external, 1);
  EXPECT_EQ(lastExternal, InputEventType::leftMouseDown);
  EXPECT_FALSE(monitor.lastPressWasMenuBar());

  // A press in the menu bar is still reported as a press, but it is no outside interaction: the
  // counter stays at 1.
  press(InputEventType::rightMouseDown, true, inMenuBar);
  EXPECT_EQ(presses.size(), 2u);
  EXPECT_EQ(external, 1);
  EXPECT_TRUE(monitor.lastPressWasMenuBar());
  EXPECT_TRUE(monitor.isMenuBarInteraction());

  // The pointer still rests in the menu bar, yet a key counts as outside interaction and clears
  // the menu bar flag.
  press(InputEventType::keyDown, true, inMenuBar);
  EXPECT_EQ(presses.size(), 2u);
  EXPECT_EQ(external, 2);
  EXPECT_EQ(lastExternal, InputEventType::keyDown);
  EXPECT_FALSE(monitor.lastPressWasMenuBar());

  press(InputEventType::keyDown, false, inWindow);  // inside this application
  press(InputEventType::leftMouseDown, false, inWindow);
  EXPECT_EQ(external, 2);
  ASSERT_EQ(presses.size(), 3u);
  EXPECT_FALSE(presses[2].isExternal);

  press(InputEventType::otherMouseDown, true, inWindow);  // not watched
  EXPECT_EQ(presses.size(), 3u);
}

TEST_F(InteractionTest, OwnKeystrokeIsNotInteraction) {
  press(InputEventType::leftMouseDown, true, inMenuBar);
  ASSERT_TRUE(monitor.lastPressWasMenuBar());
  // A key without the marker would raise the counter and clear the flag, as in PressesAndKeys. The
  // flag is set beforehand so that both effects would show.
  desktop.postToProcess(sourcePid, KeyboardEvent{VirtualKey::c, true, ModifierFlag::command, ownEventMarker});
  desktop.postToProcess(sourcePid,
                        KeyboardEvent{VirtualKey::c, false, ModifierFlag::command, ownEventMarker});
  main.runUntilIdle();
  EXPECT_EQ(external, 0);
  EXPECT_TRUE(monitor.lastPressWasMenuBar());
}

TEST_F(InteractionTest, MenuTrackingNeverCountsBelowZero) {
  desktop.beginMenuTracking();
  desktop.beginMenuTracking();
  desktop.endMenuTracking();
  desktop.endMenuTracking();
  // One end more than there were begins. A count of -1 here would be lifted only to 0 by the next
  // begin, and the press below would not be marked as made in a menu.
  desktop.endMenuTracking();
  main.runUntilIdle();
  EXPECT_EQ(monitor.trackingMenus(), 0);
  desktop.beginMenuTracking();
  main.runUntilIdle();
  press(InputEventType::leftMouseDown, false, inWindow);
  EXPECT_TRUE(presses.back().isTrackingMenu);
}

// A press made while the menu was open but read after it closed (a tap on an entry: the release that
// chose it closed the menu) is still the menu's, never a press outside the popup the entry showed.
TEST_F(InteractionTest, APressMadeInTheMenuIsTheMenusAfterItClosed) {
  desktop.beginMenuTracking();
  desktop.endMenuTracking();
  main.runUntilIdle();
  InputEvent tap{InputEventType::leftMouseDown, 0, 12.5, 0};
  tap.inOwnMenu = true;
  desktop.userInput(tap, false);
  main.runUntilIdle();
  ASSERT_FALSE(presses.empty());
  EXPECT_TRUE(presses.back().isTrackingMenu);
  EXPECT_EQ(external, 0);
}

TEST_F(InteractionTest, MenuBarStripOfEveryScreen) {
  // The strip reaches to the larger of the gap above the usable area and the bar's thickness: 30
  // against 24 on the first screen, 24 against 0 on the second. The lower edge itself still counts
  // as inside.
  desktop.setScreens({Screen{Rect{0, 0, 1920, 1080}, Rect{0, 30, 1920, 1050}},  // a panel taller than the bar
                      Screen{Rect{1920, 0, 1280, 1024}, Rect{1920, 0, 1280, 1024}}},  // bar hidden
                     24);
  EXPECT_TRUE(monitor.isInMenuBar({100, 30}));
  EXPECT_FALSE(monitor.isInMenuBar({100, 31}));
  EXPECT_TRUE(monitor.isInMenuBar({2000, 24}));  // still the bar's thickness
  EXPECT_FALSE(monitor.isInMenuBar({2000, 25}));
  EXPECT_FALSE(monitor.isInMenuBar({3200, 5}));  // right edge is outside
  desktop.setMouseLocation({100, 10});
  // No press has been reported in this test, so the pointer's place alone is not enough until a
  // button is held.
  EXPECT_FALSE(monitor.isMenuBarInteraction());
  desktop.setPressedMouseButtons(1);
  EXPECT_TRUE(monitor.isMenuBarInteraction());
}

TEST_F(InteractionTest, StopRemovesEverythingAndStartInstallsAgain) {
  desktop.beginMenuTracking();
  main.runUntilIdle();
  // Stopping with a menu still open must also reset the count, or presses after the next start
  // would seem to belong to that menu.
  monitor.stop();
  EXPECT_EQ(desktop.monitorCount(), 0u);
  EXPECT_EQ(monitor.trackingMenus(), 0);
  press(InputEventType::leftMouseDown, true, inWindow);
  EXPECT_TRUE(presses.empty());
  monitor.start();
  EXPECT_EQ(desktop.monitorCount(), 2u);
  press(InputEventType::leftMouseDown, true, inWindow);
  EXPECT_EQ(presses.size(), 1u);
}

}  // namespace
}  // namespace glossweave
