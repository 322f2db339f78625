// The accessibility side of a capture: inspecting, focusing and the Copy menu item.

#include <gtest/gtest.h>

#include "selection/accessibility_selection_reader.h"
#include "selection/sim_fixture.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using Kind = SelectionIssue::Kind;

class AccessibilityReaderTest : public ::testing::Test, public testing::SimDesktopFixture {
 public:
  AccessibilitySelectionReader reader{desktop, desktop, desktop, main};

  SelectionTarget target(SimElementRef element = nullptr, SimElementRef inWindow = nullptr) {
    if (!element) return SelectionTarget::make(sourceID());
    return SelectionTarget::make(sourceID(),
                                 std::make_shared<AccessibilityTargetReference>(element, inWindow));
  }
  std::variant<SelectionTextKind, Kind> inspect(SelectionTarget t) {
    try {
      return testing::runToEnd(main, reader.inspect(std::move(t)));
    } catch (const SelectionAccessFailure& failure) {
      return failure.issue().kind();
    }
  }
  bool menuCopy(SelectionTarget t, bool pending = true) {
    return testing::runToEnd(main, reader.triggerMenuCopy(std::move(t), [pending] { return pending; }));
  }
};

TEST_F(AccessibilityReaderTest, Inspect) {
  using Result = std::variant<SelectionTextKind, Kind>;
  EXPECT_EQ(inspect(target(field, window)), Result(SelectionTextKind::editable));
  EXPECT_EQ(inspect(target()), Result(SelectionTextKind::editable));  // the application's focused element
  EXPECT_EQ(field->messagingTimeout, 0.25F);

  auto web = desktop.addElement(app, window, "AXWebArea");
  web->settable = {AXAttribute::value};
  EXPECT_EQ(inspect(target(web, window)), Result(SelectionTextKind::unknown));  // editable, but not focused

  auto label = desktop.addElement(app, window, "AXStaticText");
  EXPECT_EQ(inspect(target(label, window)), Result(SelectionTextKind::readOnly));
  auto group = desktop.addElement(app, window, "AXGroup");
  EXPECT_EQ(inspect(target(group, window)), Result(SelectionTextKind::unknown));
  label->errors[AXAttribute::role] = AXError::cannotComplete;
  EXPECT_EQ(inspect(target(label, window)), Result(SelectionTextKind::unknown));

  // The window's focused element is a password field although the reference names the text field.
  auto password = desktop.addElement(app, window, "AXTextField");
  password->subrole = "AXSecureTextField";
  window->attributes[AXAttribute::focusedUIElement] = AXElement(password);
  EXPECT_EQ(inspect(target(field, window)), Result(Kind::protectedContent));
  window->attributes.erase(AXAttribute::focusedUIElement);

  field->reportedProcessIdentifier = otherPid;
  EXPECT_EQ(inspect(target(field, window)), Result(Kind::unavailable));
  field->reportedProcessIdentifier.reset();

  desktop.setSecureEventInput(true);
  EXPECT_EQ(inspect(target(field, window)), Result(Kind::protectedContent));
  desktop.setSecureEventInput(false);
  desktop.setTrusted(false);
  EXPECT_EQ(inspect(target(field, window)), Result(Kind::permissionRequired));
  // Off for a reason other than the switch: the issue names it.
  desktop.setOffReason("permission.accessibility_bus");
  try {
    testing::runToEnd(main, reader.inspect(target(field, window)));
    ADD_FAILURE() << "read although accessibility is off";
  } catch (const SelectionAccessFailure& failure) {
    EXPECT_EQ(failure.issue(), SelectionIssue::accessibilityOff("permission.accessibility_bus"));
  }
  desktop.setOffReason(std::nullopt);
  desktop.setTrusted(true);

  desktop.terminate(app);
  desktop.launch(sourcePid, main.wallNow());
  EXPECT_EQ(inspect(target(field, window)), Result(Kind::unavailable));
}

TEST_F(AccessibilityReaderTest, ManualAccessibilityIsSwitchedOnOnlyWhenNeeded) {
  app->focusNeedsManualAccessibility = true;
  const int before = desktop.attributeReads(AXAttribute::focusedUIElement);
  EXPECT_EQ(testing::runToEnd(main, reader.inspect(target())), SelectionTextKind::editable);
  EXPECT_TRUE(app->manualAccessibility);
  EXPECT_EQ(desktop.attributeReads(AXAttribute::focusedUIElement) - before, 2);

  app->focused = nullptr;  // already on: no second read
  const int again = desktop.attributeReads(AXAttribute::focusedUIElement);
  EXPECT_EQ(testing::runToEnd(main, reader.inspect(target())), SelectionTextKind::unknown);
  EXPECT_EQ(desktop.attributeReads(AXAttribute::focusedUIElement) - again, 1);
}

TEST_F(AccessibilityReaderTest, FocusTarget) {
  EXPECT_TRUE(testing::runToEnd(main, reader.focusTarget(target())));               // nothing to focus
  EXPECT_TRUE(testing::runToEnd(main, reader.focusTarget(target(field, window))));  // already focused

  auto second = desktop.addWindow(app);
  auto secondField = desktop.addElement(app, second, "AXTextField");
  EXPECT_TRUE(testing::runToEnd(main, reader.focusTarget(target(secondField, second))));  // raised
  EXPECT_EQ(app->focusedWindow, second);

  auto stubborn = desktop.addWindow(app);
  stubborn->actionError = AXError::cannotComplete;
  EXPECT_FALSE(testing::runToEnd(main, reader.focusTarget(target(field, stubborn))));

  stubborn->reportedProcessIdentifier = otherPid;
  stubborn->actionError.reset();
  EXPECT_FALSE(testing::runToEnd(main, reader.focusTarget(target(field, stubborn))));

  desktop.setSecureEventInput(true);
  EXPECT_FALSE(testing::runToEnd(main, reader.focusTarget(target(field, window))));
}

TEST_F(AccessibilityReaderTest, CopyMenuItem) {
  auto copy = desktop.addCopyMenu(app);
  // An item for Shift-Command-C comes first and is skipped; a capital C with no modifiers is chosen.
  auto menu = app->menuBar->children[0]->children[0];
  auto shifted = std::make_shared<SimElement>();
  shifted->pid = sourcePid;
  shifted->role = "AXMenuItem";
  shifted->attributes = {{AXAttribute::menuItemCmdChar, "c"},
                         {AXAttribute::menuItemCmdModifiers, std::int64_t{1}},
                         {AXAttribute::enabled, true}};
  menu->children.insert(menu->children.begin(), shifted);
  copy->attributes[AXAttribute::menuItemCmdChar] = "C";
  EXPECT_EQ(reader.findEnabledCopyMenuItem(app->menuBar), AXElement(copy));

  EXPECT_TRUE(menuCopy(target(field, window)));
  EXPECT_EQ(app->menuCopies, 1);
  EXPECT_FALSE(menuCopy(target(field, window), /*pending=*/false));
  EXPECT_EQ(app->menuCopies, 1);

  copy->attributes[AXAttribute::enabled] = false;
  EXPECT_FALSE(menuCopy(target(field, window)));
  copy->attributes[AXAttribute::enabled] = true;

  auto other = desktop.addWindow(app);
  EXPECT_FALSE(menuCopy(target(field, other)));  // the focused window is another one
  EXPECT_TRUE(menuCopy(target()));               // no reference: no window comparison

  desktop.terminate(app);
  desktop.launch(sourcePid, main.wallNow());
  EXPECT_FALSE(menuCopy(target()));
  EXPECT_EQ(app->menuCopies, 2);
}

}  // namespace
}  // namespace glossweave
