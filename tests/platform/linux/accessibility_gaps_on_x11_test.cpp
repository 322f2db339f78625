// Questions the AT-SPI layer cannot answer: an element lying deeper than the walk up to its window, an
// application without a process or not on the accessibility bus. Each answers an error (or the
// search's own result) and the layer goes on answering; none may reach for an element that was not
// found.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "platform/linux/desktop_suite.h"
#include "support/process_descriptors.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

class AccessibilityGapsTest : public testing::DesktopSuite<ManualExecutor> {
 protected:
  static std::string textOf(const AXResult<AXValue>& value) {
    return value && value->get<std::string>() ? *value->get<std::string>() : std::string();
  }
};

TEST_F(AccessibilityGapsTest, WhatCannotBeFoundIsAnErrorAndTheLayerGoesOn) {
  Accessibility& accessibility = platform().accessibility;
  const std::string text = "deep inside";
  ask("text deep " + testing::hexEncoded(text));
  ask("focus deep");
  AXElement application = accessibility.applicationElement(app().pid());
  // The field, once focus has reached it (asked of the application, no window is needed).
  AXElement deep;
  ASSERT_TRUE(testing::waitUntil([&] {
    auto focused = accessibility.copyAttribute(application, AXAttribute::focusedUIElement);
    if (!focused || !focused->get<AXElement>()) return false;
    if (textOf(accessibility.copyAttribute(*focused->get<AXElement>(), AXAttribute::value)) != text)
      return false;
    deep = *focused->get<AXElement>();
    return true;
  })) << "the deep field never had the focus";
  auto window = accessibility.copyAttribute(application, AXAttribute::focusedWindow);
  ASSERT_TRUE(window && window->get<AXElement>());

  struct Case {
    const char* what;
    AXElement element;
    AXAttribute attribute;
  };
  const std::vector<Case> cases = {
      {"the window's focused element, which lies deeper than the walk to its window",
       *window->get<AXElement>(), AXAttribute::focusedUIElement},
      {"the window of an element deeper than the walk", deep, AXAttribute::window},
      {"the focused element of an application without a process", accessibility.applicationElement(0),
       AXAttribute::focusedUIElement},
      {"the focused window of a process that is not on the bus", accessibility.applicationElement(getpid()),
       AXAttribute::focusedWindow},
      {"the menu bar of a process that is not on the bus", accessibility.applicationElement(getpid()),
       AXAttribute::menuBar},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    auto answer = accessibility.copyAttribute(item.element, item.attribute);
    EXPECT_FALSE(answer.has_value());
  }
  EXPECT_NE(accessibility.performAction(accessibility.applicationElement(getpid()), AXAction::raise),
            AXError::success);

  // Whether a process is on the bus at all: the test application is, this process is not, and no
  // process cannot be told of.
  EXPECT_EQ(accessibility.isRegistered(app().pid()), std::optional<bool>(true));
  EXPECT_EQ(accessibility.isRegistered(getpid()), std::optional<bool>(false));
  EXPECT_EQ(accessibility.isRegistered(0), std::nullopt);

  // The layer still answers what it can.
  EXPECT_EQ(textOf(accessibility.copyAttribute(deep, AXAttribute::role)), "AXTextField");
  EXPECT_EQ(textOf(accessibility.copyAttribute(deep, AXAttribute::value)), text);
  ask("focus line");
}

}  // namespace
}  // namespace glossweave
