/*
 * Builds a fixed set of child widgets once, then shows or hides and fills them from a view model
 * derived from the stored connection. New connections and language changes both go through
 * refresh, so the stored connection is the only state the display depends on. Clicks derive the
 * model again and pass the chosen action to the owner's callbacks.
 */
#include "popup/connection_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "popup/busy_indicator.h"
#include "popup/popup_view_models.h"
#include "popup/popup_widget_style.h"

namespace glossweave {

ConnectionView::ConnectionView(ConnectionPresentation connection, Actions actions, QWidget* parent)
    : QWidget(parent), connection_(std::move(connection)), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  progress_ = new BusyIndicator(14, this);
  title_ = new QLabel(this);
  title_->setWordWrap(true);
  row->addWidget(progress_, 0, Qt::AlignVCenter);
  row->addWidget(title_, 1);
  column->addLayout(row);
  detail_ = new QLabel(this);
  detail_->setWordWrap(true);
  detail_->setFont(popupFont(12));
  setSecondaryStyle(detail_);
  column->addWidget(detail_);
  action_ = new QPushButton(this);
  action_->setFont(popupFont(12));
  column->addWidget(action_, 0, Qt::AlignLeading);
  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setFont(popupFont(12));
  setSecondaryStyle(error_);
  column->addWidget(error_);
  connect(action_, &QPushButton::clicked, this, [this] {
    // The action is worked out at the click rather than captured when the button was made, so it
    // matches the connection last set. Each callback may be empty, in which case the click does
    // nothing.
    switch (ConnectionViewModel::make(connection_).action) {
      case ConnectionViewModel::Action::openUsage:
        if (actions_.openUsage) actions_.openUsage(connection_.kind);
        break;
      case ConnectionViewModel::Action::dismissPlanNotice:
        if (actions_.dismissPlanNotice) actions_.dismissPlanNotice();
        break;
      case ConnectionViewModel::Action::openSettings:
        if (actions_.openSettings) actions_.openSettings(connection_.kind);
        break;
      case ConnectionViewModel::Action::none:
        break;
    }
  });
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Must come after all the widgets are made, since refresh uses every one of these pointers.
  refresh();
}

void ConnectionView::setConnection(ConnectionPresentation connection) {
  connection_ = std::move(connection);
  refresh();
}

void ConnectionView::refresh() {
  const ConnectionViewModel model = ConnectionViewModel::make(connection_);
  using State = ConnectionViewModel::State;
  // Visibility also drives the animation: the indicator's show and hide events start and stop its
  // timer.
  progress_->setVisible(model.state == State::restoring);
  title_->setFont(popupFont(12, model.state == State::restoring    ? QFont::Normal
                                : model.state == State::planNotice ? QFont::DemiBold
                                                                   : QFont::Medium));
  title_->setText(QString::fromStdString(model.title));
  detail_->setVisible(model.detail.has_value());
  // An absent detail clears the label as well as hiding it, so no text from an earlier connection
  // stays behind.
  detail_->setText(QString::fromStdString(model.detail.value_or("")));
  action_->setVisible(model.action != ConnectionViewModel::Action::none);
  action_->setText(QString::fromStdString(model.actionTitle));
  error_->setVisible(model.errorLine.has_value());
  error_->setText(QString::fromStdString(model.errorLine.value_or("")));
  updateGeometry();
}

}  // namespace glossweave
