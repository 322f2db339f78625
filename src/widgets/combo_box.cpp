#include "widgets/combo_box.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QListView>

namespace glossweave {

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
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
