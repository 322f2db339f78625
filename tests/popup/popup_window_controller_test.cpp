// The popup's ticket protocol against a panel that records what is done to it: shows are handed off
// one turn later and only for tickets the session still accepts, visibility and focus are reported
// once, and size changes are coalesced.

#include "popup/popup_window_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <string>
#include <vector>

#include "base/manual_executor.h"

namespace glossweave {
namespace {

// Drives a PopupWindowController with a recording panel, a hand-run executor and callbacks that
// append strings to one event list. Each test calls show(), may change the fixture's anchor,
// acceptance flag or content height, then runs the executor to let the deferred work happen.
// Results are read from two records: events holds what the controller reported, and the panel's
// log holds what it did to the window. Tickets compare by content, revision and mode together.
struct Ticket {
  std::string content;
  std::uint64_t revision = 0;
  PopupDisplayMode mode = PopupDisplayMode::invocation;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

class FakePanel : public PopupPanelPort {
 public:
  bool isVisible() const override { return visible; }
  bool isKey() const override { return key; }
  bool isExposed() const override { return exposed; }
  Rect frame() const override { return currentFrame; }
  // Empty while the panel is hidden, so a screen can be read from the panel only after
  // orderFront().
  std::optional<Rect> screenVisibleFrame() const override { return visible ? screen : std::nullopt; }
  void setFrame(const Rect& frame) override {
    currentFrame = frame;
    log.push_back("frame");
  }
  void orderOut() override {
    visible = false;
    key = false;
    log.push_back("out");
  }
  void orderFront() override {
    visible = true;
    log.push_back("front");
  }
  // The request is logged even when focus is not granted, so a test can tell asking for focus from
  // having it.
  void makeKey() override {
    log.push_back("key");
    if (activatesAtOnce && acceptsFocus) key = true;
  }
  void setAcceptsKeyboardFocus(bool accepts) override { acceptsFocus = accepts; }

  bool visible = false;
  bool key = false;
  bool exposed = true;
  bool acceptsFocus = true;
  bool activatesAtOnce = true;
  Rect currentFrame{0, 0, 340, 44};
  std::optional<Rect> screen = Rect{0, 25, 1440, 875};
  std::vector<std::string> log;
};

class PopupWindowControllerTest : public ::testing::Test {
 public:
  // The callbacks and the height provider capture this and read the members at call time, so a
  // test can change contentHeight after construction.
  PopupWindowControllerTest()
      : controller(executor, panel,
                   {[this](const Ticket& t) { events.push_back("dismiss:" + t.content); },
                    [this](const Ticket& t) { events.push_back("focus:" + t.content); },
                    [this](const Ticket& t) { events.push_back("discard:" + t.content); },
                    [this](const Ticket& t, bool visible) {
                      events.push_back((visible ? "visible:" : "invisible:") + t.content);
                    }},
                   [this] { return contentHeight; }) {}

  // The revision is raised on each call, so two shows of the same content still give unequal
  // tickets. The anchor and acceptance are read when the controller asks, not when show() is
  // called, which lets a test withdraw them in between.
  void show(const std::string& content, PopupDisplayMode mode = PopupDisplayMode::invocation) {
    controller.show(
        Ticket{content, ++revision, mode}, [this] { return anchor; }, [this] { return accepted; });
  }

  ManualExecutor executor;
  FakePanel panel;
  std::vector<std::string> events;
  // Fractional on purpose: the expected frames have height 121, which shows the rounding up.
  double contentHeight = 120.5;
  std::uint64_t revision = 0;
  bool accepted = true;
  std::optional<PopupAnchor> anchor = PopupAnchor{{1300, 0, 26, 25}, {0, 25, 1440, 875}};
  // Declared last so that the executor, panel and event list it uses are built before it and
  // destroyed after it.
  PopupWindowController<Ticket> controller;
};

TEST_F(PopupWindowControllerTest, AnInvocationIsPlacedShownAndFocusedOnce) {
  show("a");
  EXPECT_TRUE(events.empty());  // nothing before the next turn
  EXPECT_EQ(controller.presentation().phase, PopupPresentationState::Phase::awaitingHandoff);
  executor.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"visible:a", "focus:a"}));
  // Centred under the anchor, x would be 1300 + 13 - 170 = 1143, but the right edge would then
  // pass 1440. It is held 8 inside the screen: 1440 - 340 - 8 = 1092. The top is 25 + 8 = 33.
  EXPECT_TRUE(sameRect(panel.currentFrame, Rect{1092, 33, 340, 121}));
  EXPECT_EQ(controller.presentation().phase, PopupPresentationState::Phase::presented);
  controller.windowActivated();
  controller.windowDidChangeExposure();
  EXPECT_EQ(events.size(), 2u);  // focus at most once
}

// The replaced ticket leaves no event at all, not even a discard.
TEST_F(PopupWindowControllerTest, TwoShowsInOneTurnOnlyTheSecondActs) {
  show("a");
  show("b");
  executor.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"visible:b", "focus:b"}));
}

TEST_F(PopupWindowControllerTest, AStaleTicketIsHiddenAndDiscarded) {
  show("a");
  // Acceptance is withdrawn after show() but before the handoff, so the check must happen in the
  // later turn.
  accepted = false;
  executor.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"invisible:a", "discard:a"}));
  EXPECT_FALSE(panel.visible);
  EXPECT_FALSE(controller.currentTicket().has_value());
  events.clear();
  accepted = true;
  anchor.reset();  // unanchored likewise
  show("b");
  executor.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"invisible:b", "discard:b"}));
}

TEST_F(PopupWindowControllerTest, TheSameContentStaysOnScreenForAnInvocationOnly) {
  show("a");
  executor.runUntilIdle();
  panel.log.clear();
  show("a");
  EXPECT_EQ(std::count(panel.log.begin(), panel.log.end(), "out"), 0);
  executor.runUntilIdle();
  panel.log.clear();
  show("a", PopupDisplayMode::restoration);
  // Counted before the executor runs: a restoration hides the panel inside show() itself.
  EXPECT_EQ(std::count(panel.log.begin(), panel.log.end(), "out"), 1);
}

TEST_F(PopupWindowControllerTest, ASelectionReadNeverTakesFocus) {
  show("notice", PopupDisplayMode::selectionRead);
  // Focus acceptance is already switched off when show() returns, before the panel is brought to
  // the front.
  EXPECT_FALSE(panel.acceptsFocus);
  executor.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"visible:notice"}));
  EXPECT_EQ(std::count(panel.log.begin(), panel.log.end(), "key"), 0);
  controller.windowActivated();
  EXPECT_EQ(events.size(), 1u);
  show("a");
  EXPECT_TRUE(panel.acceptsFocus);
}

TEST_F(PopupWindowControllerTest, ALateActivationReportsFocusThen) {
  panel.activatesAtOnce = false;
  show("a");
  executor.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"visible:a"}));
  EXPECT_EQ(controller.presentation().phase, PopupPresentationState::Phase::awaitingKey);
  // makeKey() left this false because activatesAtOnce is off, so the test plays the window
  // system's part before reporting the activation.
  panel.key = true;
  controller.windowActivated();
  controller.windowActivated();
  EXPECT_EQ(events, (std::vector<std::string>{"visible:a", "focus:a"}));
}

TEST_F(PopupWindowControllerTest, CoveredAndUncoveredReportsVisibilityAgainButFocusOnlyOnce) {
  show("a");
  executor.runUntilIdle();
  // Only exposure changes here. The panel stays ordered in, as when another window covers it.
  panel.exposed = false;
  controller.windowDidChangeExposure();
  panel.exposed = true;
  controller.windowDidChangeExposure();
  EXPECT_EQ(events, (std::vector<std::string>{"visible:a", "focus:a", "invisible:a", "visible:a"}));
}

TEST_F(PopupWindowControllerTest, SizeChangesAreCoalescedAndBadHeightsCount44) {
  show("a");
  executor.runUntilIdle();
  panel.log.clear();
  contentHeight = 200;
  for (int i = 0; i < 10; ++i) controller.scheduleMeasurement();
  executor.runUntilIdle();
  EXPECT_EQ(std::count(panel.log.begin(), panel.log.end(), "frame"), 1);
  EXPECT_EQ(panel.currentFrame.height, 200);
  controller.scheduleMeasurement();  // same height: the frame is not set again
  executor.runUntilIdle();
  // The log was not cleared since the first measurement, so a count still at 1 means no second
  // setFrame().
  EXPECT_EQ(std::count(panel.log.begin(), panel.log.end(), "frame"), 1);
  // Zero, negative, infinite and NaN heights fall back to 44. measuredHeight() is asked directly,
  // so no executor turn is needed.
  for (double bad :
       {0.0, -3.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    contentHeight = bad;
    EXPECT_EQ(controller.measuredHeight(), 44);
  }
}

TEST_F(PopupWindowControllerTest, CloseAsksTheSessionAndAMoveToAnotherScreenHidesFirst) {
  show("a");
  executor.runUntilIdle();
  controller.windowShouldClose();
  EXPECT_EQ(events.back(), "dismiss:a");
  panel.log.clear();
  anchor = PopupAnchor{{2000, 0, 26, 30}, {1440, 30, 1920, 1050}};
  show("b");
  executor.runUntilIdle();
  EXPECT_EQ(panel.log.front(), "out");
  // On the second screen the centred position fits: 2000 + 13 - 170 = 1843, and the top is 30 + 8
  // = 38.
  EXPECT_TRUE(sameRect(panel.currentFrame, Rect{1843, 38, 340, 121}));
}

}  // namespace
}  // namespace glossweave
