// The collapsible section on a real widget offscreen: a click anywhere on its row toggles the
// caller's flag, the chevron turns with the layout direction, and the content fades unless motion is
// reduced.

#include "widgets/settings_disclosure.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QTest>

#include "widget_application.h"

namespace glossweave {
namespace {

TEST(SettingsDisclosureTest, TogglesFromAnywhereOnItsRowAndTurnsItsChevron) {
  testing::widgetApplication();
  bool expanded = false;
  auto* content = new QLabel("Content");
  SettingsDisclosure section(
      "Title", content, [&] { return expanded; }, [&](bool value) { expanded = value; });
  section.resize(300, 60);
  section.show();
  testing::processEvents();
  EXPECT_FALSE(section.isShowingContent());
  EXPECT_EQ(section.chevronRotation(), 0);
  // A click on the empty trailing part of the row.
  QTest::mouseClick(section.header(), Qt::LeftButton, {}, QPoint(section.header()->width() - 5, 8));
  EXPECT_TRUE(expanded);
  EXPECT_TRUE(section.isShowingContent());
  EXPECT_EQ(section.chevronRotation(), 90);
  section.setReducedMotion(true);
  section.setLayoutDirection(Qt::RightToLeft);
  EXPECT_EQ(section.chevronRotation(), -90);
  EXPECT_EQ(section.shownChevronRotation(), -90);
  section.setReducedMotion(false);
  // The caller's flag is the only state.
  expanded = false;
  section.refresh();
  EXPECT_FALSE(section.isShowingContent());
  // The chevron turns over a moment; under reduced motion it jumps.
  section.setLayoutDirection(Qt::LeftToRight);
  expanded = true;
  section.refresh();
  EXPECT_LT(section.shownChevronRotation(), 90);
  EXPECT_LT(section.shownContentOpacity(), 1);
  for (int i = 0; i < 400 && section.shownChevronRotation() != 90; ++i) QTest::qWait(5);
  EXPECT_EQ(section.shownChevronRotation(), 90);
  for (int i = 0; i < 400 && section.shownContentOpacity() != 1; ++i) QTest::qWait(5);
  EXPECT_EQ(section.shownContentOpacity(), 1);
  // Collapsing fades the content out before it leaves the layout.
  expanded = false;
  section.refresh();
  EXPECT_FALSE(section.isShowingContent());
  EXPECT_TRUE(content->isVisible());
  for (int i = 0; i < 400 && content->isVisible(); ++i) QTest::qWait(5);
  EXPECT_FALSE(content->isVisible());
  // Under reduced motion the chevron jumps and the content comes and goes at once.
  section.setReducedMotion(true);
  expanded = true;
  section.refresh();
  EXPECT_EQ(section.shownChevronRotation(), 90);
  EXPECT_EQ(section.shownContentOpacity(), 1);
  expanded = false;
  section.refresh();
  EXPECT_EQ(section.shownChevronRotation(), 0);
  EXPECT_FALSE(section.isShowingContent());
  EXPECT_FALSE(content->isVisible());
}

}  // namespace
}  // namespace glossweave
