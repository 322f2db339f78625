#pragma once

// The popup's connection prompt: why the conversation's connection cannot translate (being checked,
// rate limited until a time, the plan notice pending, or not set up), the one action that helps, and
// the connection's own error below. Follows the connection as it changes.

#include <QWidget>
#include <functional>

#include "base/observable.h"
#include "connections/provider_connection.h"
#include "session/app_actions.h"

class QLabel;
class QPushButton;

namespace glossweave {

class BusyIndicator;

class ConnectionView : public QWidget {
  Q_OBJECT

 public:
  using Actions = ConnectionActions;

  // The connection must outlive the view.
  ConnectionView(ProviderConnection& connection, Actions actions, QWidget* parent = nullptr);

  void refresh();

  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* actionButton() const { return action_; }
  BusyIndicator* progress() const { return progress_; }

 private:
  ProviderConnection& connection_;
  Actions actions_;
  BusyIndicator* progress_;
  QLabel* title_;
  QLabel* detail_;
  QPushButton* action_;
  QLabel* error_;
  Subscription subscription_;
};

}  // namespace glossweave
