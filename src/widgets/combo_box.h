#pragma once

// A combo box whose closed list shows assistive tools no items. Qt reports the rows of a list that
// is not shown where the list would be (at 0,0 of the screen before it was ever opened, where it
// last was after), as visible, so a tool that clicks an item's reported centre lands in another
// window. The rows are hidden while the list is closed and shown again just before it opens.

#include <QComboBox>

namespace glossweave {

class ComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit ComboBox(QWidget* parent = nullptr);

  void showPopup() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setRowsHidden(bool hidden);
};

}  // namespace glossweave
