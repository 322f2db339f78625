// The popup's decisions that need no display: placement, presentation phases, the anchor of a tray
// click, the icon's frame index, the streaming suffix rule and the key tables.

#include <gtest/gtest.h>

#include <vector>

#include "popup/editor_key_action.h"
#include "popup/popup_placement.h"
#include "popup/popup_presentation_state.h"
#include "popup/status_item_anchor.h"
#include "popup/streaming_suffix.h"

namespace glossweave {
namespace {

// Feeds plain values to the popup's decision functions and compares the answers, mostly through
// tables in which each row is one named case. SCOPED_TRACE adds the row's name to a failure, since
// all rows share the same assertion lines. Geometry is compared exactly, one coordinate at a time,
// so a failure shows which number is off and the rounding is part of the contract. The tests need
// no window or clock; where the presentation state is followed over several calls, the order of
// those calls is what is being tested.
void expectRect(const Rect& actual, const Rect& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.width, expected.width);
  EXPECT_EQ(actual.height, expected.height);
}

// A 1440x900 screen with a 25-pixel panel at the top, icon near its right end.
constexpr Rect kVisible{0, 25, 1440, 875};
// The icon's centre is 1300 + 13 = 1313. A popup 340 wide centred there would span 1143 to 1483,
// beyond the inset right edge 1440 - 8 = 1432, so it is pushed left to 1432 - 340 = 1092. That is
// the x of most rows below.
constexpr Rect kButton{1300, 0, 26, 25};

// The anchor holds the icon's rectangle and then the visible frame of its screen. The content
// height is the raw wish, before rounding and limits.
struct PlacementCase {
  const char* name;
  PopupAnchor anchor;
  double contentHeight;
  Rect expected;
};

TEST(PopupPlacementTest, FrameUnderOrAboveTheIcon) {
  // The visible frame is inset by 8 on every side: y is 25 + 8 = 33, a 300 wide screen leaves 284,
  // and a 100 high one leaves 84. Heights are whole numbers from 1 to 340, so 120.5 becomes 121.
  // Not-a-number has its own row because every ordered comparison with it is false, which a plain
  // clamp can let through. With the icon's bottom at 36 the popup starts at 39, past the inset end
  // at 37, so 1 is left. Above a bottom panel the popup ends at 862: 862 - 121 = 741.
  const std::vector<PlacementCase> cases = {
      {"centred under the icon, pushed inside the inset area",
       {kButton, kVisible},
       120.5,
       {1092, 33, 340, 121}},
      {"icon near the left edge", {{100, 0, 26, 25}, kVisible}, 120.5, {8, 33, 340, 121}},
      {"tall content stops at 340", {kButton, kVisible}, 1000, {1092, 33, 340, 340}},
      {"empty content is 1 high", {kButton, kVisible}, 0, {1092, 33, 340, 1}},
      {"not a number is 1 high",
       {kButton, kVisible},
       std::numeric_limits<double>::quiet_NaN(),
       {1092, 33, 340, 1}},
      {"narrow screen: the inset width", {{200, 0, 26, 25}, {0, 25, 300, 875}}, 120.5, {8, 33, 284, 121}},
      {"low screen: the inset height", {kButton, {0, 25, 1440, 100}}, 120.5, {1092, 33, 340, 84}},
      {"icon reaching below the inset area: 1 high",
       {{1300, 0, 26, 36}, {0, 25, 1440, 20}},
       50,
       {1092, 39, 340, 1}},
      {"bottom panel: stands above the icon",
       {{1300, 870, 26, 30}, {0, 0, 1440, 870}},
       120.5,
       {1092, 741, 340, 121}},
      {"bottom panel, tall content", {{1300, 870, 26, 30}, {0, 0, 1440, 870}}, 1000, {1092, 522, 340, 340}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRect(PopupPlacement{c.anchor}.frame(c.contentHeight), c.expected);
  }
}

TEST(PopupPresentationStateTest, PhaseTable) {
  using Phase = PopupPresentationState::Phase;
  // Each row puts a state into one phase, reports the window as displayed once, and checks both
  // the new phase and the answer.
  struct Case {
    const char* name;
    PopupDisplayMode mode;
    Phase from;
    bool isKey;
    Phase afterDisplayed;
    // The second flag is the focus request. It is true only for an invocation whose window is
    // already key; the first is true in the rows that start from awaitingDisplay.
    PopupPresentationState::DisplayAnswer answer;
  };
  const std::vector<Case> cases = {
      {"invocation shown active",
       PopupDisplayMode::invocation,
       Phase::awaitingDisplay,
       true,
       Phase::presented,
       {true, true}},
      {"invocation shown inactive waits",
       PopupDisplayMode::invocation,
       Phase::awaitingDisplay,
       false,
       Phase::awaitingKey,
       {true, false}},
      {"restoration never focuses",
       PopupDisplayMode::restoration,
       Phase::awaitingDisplay,
       true,
       Phase::presented,
       {true, false}},
      {"selection read never focuses",
       PopupDisplayMode::selectionRead,
       Phase::awaitingDisplay,
       false,
       Phase::presented,
       {true, false}},
      {"before the hand-off nothing",
       PopupDisplayMode::invocation,
       Phase::awaitingHandoff,
       true,
       Phase::awaitingHandoff,
       {false, false}},
      {"already presented nothing",
       PopupDisplayMode::invocation,
       Phase::presented,
       true,
       Phase::presented,
       {false, false}},
      {"hidden nothing", PopupDisplayMode::invocation, Phase::hidden, true, Phase::hidden, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The generation starts at 3 so that the check below would notice a change: displaying the
    // window must not count as a new presentation.
    PopupPresentationState state{c.from, 3, c.mode};
    EXPECT_EQ(state.windowDisplayed(c.isKey), c.answer);
    EXPECT_EQ(state.phase, c.afterDisplayed);
    EXPECT_EQ(state.generation, 3u);
  }
}

// Follows one presentation from show to hide. Focus may be asked for once, either when the window
// is displayed or when it becomes active later.
TEST(PopupPresentationStateTest, FocusIsReportedOncePerPresentation) {
  PopupPresentationState state;
  state.show(PopupDisplayMode::invocation);
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.phase, PopupPresentationState::Phase::awaitingHandoff);
  // Activation before the hand-off does not count, and it must not use up the single focus
  // request.
  EXPECT_FALSE(state.windowActivated());
  state.phase = PopupPresentationState::Phase::awaitingDisplay;  // the hand-off
  // The window is displayed without being key, so the request stays open and the next activation
  // collects it.
  EXPECT_FALSE(state.windowDisplayed(false).focus);
  EXPECT_TRUE(state.windowActivated());
  EXPECT_FALSE(state.windowActivated());
  // The state is already presented, so a repeated display asks for nothing, even with a key
  // window.
  EXPECT_FALSE(state.windowDisplayed(true).focus);
  state.hide();
  // Hiding advances the generation as showing does, so a number noted while the popup was visible
  // no longer matches afterwards.
  EXPECT_EQ(state.generation, 2u);
  EXPECT_EQ(state.phase, PopupPresentationState::Phase::hidden);
  EXPECT_EQ(state.mode, PopupDisplayMode::invocation);
}

TEST(PopupPresentationStateTest, PhaseRawValues) {
  EXPECT_EQ(popupPhase("awaitingKey"), PopupPresentationState::Phase::awaitingKey);
  EXPECT_EQ(rawValue(PopupPresentationState::Phase::awaitingHandoff), "awaitingHandoff");
  // Each name must survive the trip to a phase and back. Matching is exact: the capitalised
  // spelling and the empty string below give no phase.
  for (const char* raw : {"hidden", "awaitingHandoff", "awaitingDisplay", "awaitingKey", "presented"})
    EXPECT_EQ(rawValue(*popupPhase(raw)), raw);
  EXPECT_EQ(popupPhase("AwaitingKey"), std::nullopt);
  EXPECT_EQ(popupPhase(""), std::nullopt);
}

TEST(StatusItemAnchorTest, TwoScreens) {
  // The first rectangle is the whole screen, the second its visible frame; the gap between them is
  // the panel strip. This screen has 25 pixels at the top, the next one 30, and bottomPanel 30 at
  // the bottom.
  const DisplayBounds left{{0, 0, 1440, 900}, {0, 25, 1440, 875}};
  const DisplayBounds right{{1440, 0, 1920, 1080}, {1440, 30, 1920, 1050}};
  const DisplayBounds bottomPanel{{0, 0, 1440, 900}, {0, 0, 1440, 870}};
  // The strip is 10 high but the anchor must be at least 22. It grows upwards, away from the
  // visible frame: -12 + 22 = 10, so its lower edge stays on the strip's edge.
  const DisplayBounds thinPanel{{0, 0, 800, 600}, {0, 10, 800, 590}};
  // With 20 visible pixels, an anchor 26 wide cannot fit. Its right limit, 100 + 20 - 26 = 94,
  // lies left of the left edge 100, and the left edge wins.
  const DisplayBounds narrow{{0, 0, 800, 600}, {100, 25, 20, 575}};
  const std::vector<DisplayBounds> screens{left, right};
  const StatusButtonPlacement button{kButton, left};
  struct Case {
    const char* name;
    std::optional<StatusButtonPlacement> button;
    Point mouse;
    std::vector<DisplayBounds> screens;
    std::optional<PopupAnchor> expected;
  };
  // Without a usable icon the anchor is 26 wide and centred on the pointer: 2000 - 13 = 1987. It
  // is then kept inside the visible frame: 1445 - 13 = 1432 moves to 1440, and 3355 - 13 = 3342
  // moves back to 3360 - 26 = 3334. A pointer at x 1440 belongs to the right screen, because a
  // screen does not contain its own maximum edge.
  const std::vector<Case> cases = {
      {"pointer on the icon's screen: the icon",
       button,
       {1310, 10},
       screens,
       PopupAnchor{kButton, left.visibleFrame}},
      {"pointer on the other screen: its strip",
       button,
       {2000, 10},
       screens,
       PopupAnchor{{1987, 0, 26, 30}, right.visibleFrame}},
      {"kept inside the visible frame on the left",
       button,
       {1445, 5},
       screens,
       PopupAnchor{{1440, 0, 26, 30}, right.visibleFrame}},
      {"kept inside the visible frame on the right",
       button,
       {3355, 5},
       screens,
       PopupAnchor{{3334, 0, 26, 30}, right.visibleFrame}},
      {"no screen holds the pointer: the icon",
       button,
       {-50, -50},
       screens,
       PopupAnchor{kButton, left.visibleFrame}},
      {"tray without geometry: the pointer",
       std::nullopt,
       {700, 12},
       screens,
       PopupAnchor{{687, 0, 26, 25}, left.visibleFrame}},
      {"tray without geometry off every screen: nothing", std::nullopt, {-50, -50}, screens, std::nullopt},
      {"strip thinner than 22 is 22 high",
       std::nullopt,
       {400, 5},
       {thinPanel},
       PopupAnchor{{387, -12, 26, 22}, thinPanel.visibleFrame}},
      {"visible frame narrower than 26: its left edge",
       std::nullopt,
       {110, 5},
       {narrow},
       PopupAnchor{{100, 0, 26, 25}, narrow.visibleFrame}},
      {"pointer in a bottom panel: the bottom strip",
       std::nullopt,
       {700, 885},
       {bottomPanel},
       PopupAnchor{{687, 870, 26, 30}, bottomPanel.visibleFrame}},
      {"maximum edges excluded: the next screen",
       std::nullopt,
       {1440, 10},
       screens,
       PopupAnchor{{1440, 0, 26, 30}, right.visibleFrame}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popupAnchorForClick(c.button, c.mouse, c.screens), c.expected);
  }
}

TEST(StatusItemAnchorTest, FrameIndexRoundsHalfAwayFromZero) {
  // The index is readiness times 12, rounded and kept within 0 to 12. So 0.04 gives 0.48 and frame
  // 0, 0.0417 gives 0.5004 and frame 1, while 1.7 and -0.3 stop at the ends.
  const std::vector<std::pair<double, int>> cases = {
      {0.0, 0}, {0.04, 0}, {0.0417, 1}, {0.5, 6}, {0.54, 6}, {1.0, 12}, {1.7, 12}, {-0.3, 0},
  };
  for (const auto& [readiness, index] : cases) EXPECT_EQ(statusIconFrameIndex(readiness), index) << readiness;
}

TEST(StreamingSuffixTest, ExtensionsOnly) {
  EXPECT_EQ(streamingSuffix("Hello world", "Hello"), " world");
  // An unchanged text gives an empty suffix, which is a valid answer and differs from no answer.
  EXPECT_EQ(streamingSuffix("Hello", "Hello"), "");
  // Every text extends the empty one, yet an empty previous text gives no suffix, so the first
  // piece of a stream is not treated as an extension.
  EXPECT_EQ(streamingSuffix("Hello", ""), std::nullopt);
  EXPECT_EQ(streamingSuffix("Hallo world", "Hello"), std::nullopt);
  EXPECT_EQ(streamingSuffix("Hel", "Hello"), std::nullopt);
  // Byte for byte: a composed and a decomposed é are different prefixes.
  EXPECT_EQ(streamingSuffix("caf\xC3\xA9!", "cafe\xCC\x81"), std::nullopt);
  // Both characters take three bytes in UTF-8. The shared prefix ends between them, so the suffix
  // is a whole character.
  EXPECT_EQ(streamingSuffix("\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C"), "\xEA\xB8\x80");
}

TEST(EditorKeyActionTest, KeyTable) {
  const auto none = Qt::NoModifier;
  const auto ctrl = Qt::ControlModifier;
  const auto shift = Qt::ShiftModifier;
  const auto alt = Qt::AltModifier;
  const auto meta = Qt::MetaModifier;
  // Qt sets this modifier on keys of the numeric keypad, so the table has to accept it beside none
  // and Ctrl for Enter.
  const auto keypad = Qt::KeypadModifier;
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool composing;
    EditorKeyAction expected;
  };
  // For Return the modifiers must match as a set: Ctrl submits and Shift breaks the line, but both
  // together do neither. Escape works with Shift held as well. Composition is stronger than all of
  // this, because the input method needs Return and Escape to accept or drop its text.
  const std::vector<Case> cases = {
      {"Return submits", Qt::Key_Return, none, false, EditorKeyAction::submit},
      {"Ctrl+Return submits", Qt::Key_Return, ctrl, false, EditorKeyAction::submit},
      {"keypad Enter submits", Qt::Key_Enter, keypad, false, EditorKeyAction::submit},
      {"Ctrl+keypad Enter submits", Qt::Key_Enter, ctrl | keypad, false, EditorKeyAction::submit},
      {"Shift+Return breaks the line", Qt::Key_Return, shift, false, EditorKeyAction::newline},
      {"Alt+Return is ordinary", Qt::Key_Return, alt, false, EditorKeyAction::platform},
      {"Meta+Return is ordinary", Qt::Key_Return, meta, false, EditorKeyAction::platform},
      {"Ctrl+Shift+Return is ordinary", Qt::Key_Return, ctrl | shift, false, EditorKeyAction::platform},
      {"Escape escapes", Qt::Key_Escape, none, false, EditorKeyAction::escape},
      {"Shift+Escape escapes", Qt::Key_Escape, shift, false, EditorKeyAction::escape},
      {"a letter is ordinary", Qt::Key_A, none, false, EditorKeyAction::platform},
      {"composing: Return is the input method's", Qt::Key_Return, none, true, EditorKeyAction::platform},
      {"composing: Ctrl+Return is the input method's", Qt::Key_Return, ctrl, true, EditorKeyAction::platform},
      {"composing: Escape is the input method's", Qt::Key_Escape, none, true, EditorKeyAction::platform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(editorKeyAction(c.key, c.modifiers, c.composing), c.expected);
  }
}

// The panel's table is stricter than the editor's. Plain Return does nothing here, whereas in the
// editor it submits.
TEST(EditorKeyActionTest, PanelKeyTable) {
  const auto ctrl = Qt::ControlModifier;
  const auto shift = Qt::ShiftModifier;
  EXPECT_EQ(panelKeyAction(Qt::Key_C, ctrl | shift, false), PanelKeyAction::copy);
  // Copying the translation needs Shift as well; plain Ctrl+C is not claimed by the panel.
  EXPECT_EQ(panelKeyAction(Qt::Key_C, ctrl, false), PanelKeyAction::none);
  EXPECT_EQ(panelKeyAction(Qt::Key_Return, ctrl, false), PanelKeyAction::submit);
  EXPECT_EQ(panelKeyAction(Qt::Key_Enter, ctrl | Qt::KeypadModifier, false), PanelKeyAction::submit);
  EXPECT_EQ(panelKeyAction(Qt::Key_Return, Qt::NoModifier, false), PanelKeyAction::none);
  EXPECT_EQ(panelKeyAction(Qt::Key_Escape, Qt::NoModifier, false), PanelKeyAction::escape);
  EXPECT_EQ(panelKeyAction(Qt::Key_Escape, Qt::NoModifier, true), PanelKeyAction::none);
  EXPECT_EQ(panelKeyAction(Qt::Key_Return, ctrl, true), PanelKeyAction::none);
}

}  // namespace
}  // namespace glossweave
