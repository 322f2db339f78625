#pragma once

// The popup's connection prompt: why the conversation's connection cannot translate (being checked,
// rate limited until a time, the plan notice pending, or not set up), the one action that helps, and
// the connection's own error below. Its owner hands it the connection again whenever that changes.

#include <QWidget>
#include <functional>

#include "session/app_actions.h"
#include "session/connection_presentation.h"

class QLabel;
class QPushButton;

namespace glossweave {

class BusyIndicator;

class ConnectionView : public QWidget {
  Q_OBJECT

 public:
  using Actions = ConnectionActions;

  ConnectionView(ConnectionPresentation connection, Actions actions, QWidget* parent = nullptr);

  // Shows the connection as it is now.
  void setConnection(ConnectionPresentation connection);
  // Looks every text up again (the interface language changed).
  void refresh();

  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* actionButton() const { return action_; }
  BusyIndicator* progress() const { return progress_; }

 private:
  ConnectionPresentation connection_;
  Actions actions_;
  BusyIndicator* progress_;
  QLabel* title_;
  QLabel* detail_;
  QPushButton* action_;
  QLabel* error_;
};

}  // namespace glossweave
