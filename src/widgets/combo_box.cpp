#include "widgets/combo_box.h"

#include <algorithm>

#include <QAbstractItemDelegate>
#include <QAbstractItemModel>
#include <QEvent>
#include <QListView>

namespace glossweave {

namespace {

// The list's own delegate (a menu item's look, in desktop styles) measures a row from the width it
// is offered plus the menu item's margins, so the list lays its rows out wider than it draws them and
// reports them so: a click at a reported centre misses the row. This one draws as that one does and
// measures a row no wider than the list.
class RowsWithinTheList final : public QAbstractItemDelegate {
 public:
  RowsWithinTheList(QAbstractItemDelegate* drawn, QAbstractItemView* list)
      : QAbstractItemDelegate(list), drawn_(drawn), list_(list) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    drawn_->paint(painter, option, index);
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = drawn_->sizeHint(option, index);
    size.setWidth(std::min(size.width(), list_->viewport()->width()));
    return size;
  }

 private:
  QAbstractItemDelegate* drawn_;
  QAbstractItemView* list_;
};

}  // namespace

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
  // The box keeps its own delegate (it is not deleted when replaced), which draws the rows.
  setItemDelegate(new RowsWithinTheList(itemDelegate(), view()));
  // The list's window exists from here on; it is where the list closes, whichever way it is closed.
  view()->window()->installEventFilter(this);
  connect(model(), &QAbstractItemModel::rowsInserted, this, [this] {
    if (!view()->isVisible()) setRowsHidden(true);
  });
  connect(model(), &QAbstractItemModel::modelReset, this, [this] {
    if (!view()->isVisible()) setRowsHidden(true);
  });
}

void ComboBox::showPopup() {
  // Shown before the list measures its rows.
  setRowsHidden(false);
  QComboBox::showPopup();
}

bool ComboBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view()->window() && event->type() == QEvent::Hide) setRowsHidden(true);
  // A list laid out top to bottom keeps its rows' width when it is resized, and reports them at the
  // width it had before it was fitted to the box: it lays them out again.
  if (watched == view()->viewport() && event->type() == QEvent::Resize && view()->isVisible())
    view()->doItemsLayout();
  return QComboBox::eventFilter(watched, event);
}

void ComboBox::setRowsHidden(bool hidden) {
  auto* list = qobject_cast<QListView*>(view());
  if (list == nullptr) return;
  for (int row = 0; row < model()->rowCount(rootModelIndex()); ++row)
    if (list->isRowHidden(row) != hidden) list->setRowHidden(row, hidden);
}

}  // namespace glossweave
