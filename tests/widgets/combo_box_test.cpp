// The combo box on real widgets offscreen, as assistive tools see it: the rows of its closed list
// have no place on screen (Qt reports them where the list would be, as visible), while the open
// list shows every row where it is drawn, and the closed box still changes its entry by the keys.

#include "widgets/combo_box.h"

#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QAccessible>
#include <QListView>
#include <QTest>

#include "widget_application.h"

namespace glossweave {
namespace {

// The rows of the box's list as its accessible interface reports them: their places on screen.
std::vector<QRect> reportedRows(QComboBox& box) {
  QAccessibleInterface* combo = QAccessible::queryAccessibleInterface(&box);
  std::vector<QRect> rows;
  if (combo == nullptr) return rows;
  for (int index = 0; index < combo->childCount(); ++index) {
    QAccessibleInterface* list = combo->child(index);
    if (list == nullptr || list->role() != QAccessible::List) continue;
    for (int row = 0; row < list->childCount(); ++row)
      if (QAccessibleInterface* item = list->child(row)) rows.push_back(item->rect());
  }
  return rows;
}

TEST(ComboBoxTest, TheClosedListReportsNoRowsOnScreenAndTheOpenListEveryRowWhereItIs) {
  testing::widgetApplication();
  QWidget window;
  auto* box = new ComboBox(&window);
  box->addItems({"English", "Deutsch", "Français"});
  window.resize(300, 80);
  box->move(100, 20);
  window.show();
  testing::processEvents();

  auto closed = [&] {
    const std::vector<QRect> rows = reportedRows(*box);
    return !rows.empty() && std::ranges::all_of(rows, [](const QRect& rect) { return rect.isEmpty(); });
  };
  EXPECT_TRUE(closed()) << "before the list was ever opened";

  box->showPopup();
  testing::processEvents();
  ASSERT_TRUE(box->view()->isVisible());
  const std::vector<QRect> open = reportedRows(*box);
  ASSERT_EQ(open.size(), 3u);
  const QRect list(box->view()->mapToGlobal(QPoint(0, 0)), box->view()->size());
  for (const QRect& row : open) {
    EXPECT_FALSE(row.isEmpty());
    EXPECT_TRUE(list.contains(QPoint(row.x() + 4, row.center().y()))) << "a row outside its list";
  }

  box->hidePopup();
  testing::processEvents();
  EXPECT_TRUE(closed()) << "after the list closed";

  // Entries added while closed, and the keys on the closed box.
  box->addItem("العربية");
  EXPECT_TRUE(closed());
  box->setFocus();
  box->setCurrentIndex(0);
  QTest::keyClick(box, Qt::Key_Down);
  EXPECT_EQ(box->currentIndex(), 1);
  box->showPopup();
  testing::processEvents();
  EXPECT_EQ(std::ranges::count_if(reportedRows(*box), [](const QRect& rect) { return !rect.isEmpty(); }), 4);
  box->hidePopup();
}

// A narrow box (the popup's "Translate into" list) whose entries are wider than it: its open list's
// rows report the box they are drawn in, so that a click at a row's reported centre chooses that row.
TEST(ComboBoxTest, TheRowsOfANarrowBoxsListReportTheBoxTheyAreDrawnIn) {
  testing::widgetApplication();
  QWidget window;
  auto* box = new ComboBox(&window);
  box->addItems({"Chinese (Traditional)", "Portuguese (Brazil)", "English"});
  box->setFixedWidth(64);
  window.resize(300, 80);
  box->move(100, 20);
  window.show();
  testing::processEvents();
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    box->showPopup();
    testing::processEvents();
    ASSERT_TRUE(box->view()->isVisible());
    const QRect list(box->view()->viewport()->mapToGlobal(QPoint(0, 0)), box->view()->viewport()->size());
    const std::vector<QRect> rows = reportedRows(*box);
    ASSERT_EQ(rows.size(), 3u);
    for (const QRect& row : rows) {
      EXPECT_FALSE(row.isEmpty());
      EXPECT_TRUE(list.contains(row.center())) << "a row's centre outside its list";
      EXPECT_LE(row.right(), list.right()) << "a row wider than its list";
    }
    box->hidePopup();
    testing::processEvents();
  }
}

}  // namespace
}  // namespace glossweave
