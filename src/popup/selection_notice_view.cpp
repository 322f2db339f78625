/*
 * Builds the notice as a column: a row with busy indicator, title and close button, then the
 * detail text and the permission button. The constructor creates the widgets without text and ends
 * in refresh(), which fills them from a model made from the stored issue. The issue is set only at
 * construction, so refresh() can be repeated at any time and changes only what the model derives
 * from it. Clicks go out through the callbacks.
 */
#include "popup/selection_notice_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "popup/busy_indicator.h"
#include "popup/popup_view_models.h"
#include "popup/popup_widget_style.h"
#include "widgets/popup_symbol.h"

namespace glossweave {

SelectionNoticeView::SelectionNoticeView(std::optional<SelectionIssue> issue, Actions actions,
                                         QWidget* parent)
    : QWidget(parent), issue_(std::move(issue)), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  progress_ = new BusyIndicator(12, this);
  title_ = new QLabel(this);
  title_->setWordWrap(true);
  title_->setFont(popupFont(13, QFont::Medium));
  close_ = new SymbolButton(PopupSymbol::xmark, 11, 20, this);
  // An unset callback leaves the button without effect. The view itself does not close here; that
  // is up to the callback.
  connect(close_, &QAbstractButton::clicked, this, [this] {
    if (actions_.hide) actions_.hide();
  });
  row->addWidget(progress_, 0, Qt::AlignTop);
  // The stretch of 1 gives the title the spare width and keeps the close button at the trailing
  // edge.
  row->addWidget(title_, 1, Qt::AlignTop);
  row->addWidget(close_, 0, Qt::AlignTop);
  column->addLayout(row);
  detail_ = new QLabel(this);
  detail_->setWordWrap(true);
  detail_->setFont(popupFont(12));
  setSecondaryStyle(detail_);
  column->addWidget(detail_);
  permission_ = new QPushButton(this);
  permission_->setFont(popupFont(12));
  connect(permission_, &QPushButton::clicked, this, [this] {
    if (actions_.openPermissionSettings) actions_.openPermissionSettings();
  });
  column->addWidget(permission_, 0, Qt::AlignLeading);
  // A fixed vertical policy holds the notice at its size hint, so spare height in the parent does
  // not stretch it.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  refresh();
}

void SelectionNoticeView::setReducedMotion(bool reduced) {
  progress_->setReducedMotion(reduced);
}

void SelectionNoticeView::refresh() {
  const SelectionNoticeModel model = SelectionNoticeModel::make(issue_);
  progress_->setVisible(model.showsProgress);
  title_->setText(QString::fromStdString(model.title));
  close_->setToolTip(QString::fromStdString(model.closeHelp));
  close_->setAccessibleName(QString::fromStdString(model.closeAccessibility));
  // A hidden widget takes no room in the layout, so a notice without detail or permission button
  // gets shorter.
  detail_->setVisible(model.detail.has_value());
  detail_->setText(QString::fromStdString(model.detail.value_or("")));
  permission_->setVisible(model.showsPermissionButton);
  permission_->setText(QString::fromStdString(model.permissionButtonTitle));
}

}  // namespace glossweave
