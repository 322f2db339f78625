#pragma once

// The popup's selection notice: that the selection is still being read, or why reading it failed,
// with a close button and, when the Accessibility permission is missing, a button that opens its
// settings. It acts only through the two callbacks the session makes for the notice.

#include <QWidget>
#include <functional>
#include <optional>

#include "selection/selection_model.h"
#include "session/app_actions.h"

class QLabel;
class QPushButton;

namespace glossweave {

class BusyIndicator;
class SymbolButton;

class SelectionNoticeView : public QWidget {
  Q_OBJECT

 public:
  using Actions = SelectionNoticeActions;

  // No issue: the selection is still being read.
  SelectionNoticeView(std::optional<SelectionIssue> issue, Actions actions, QWidget* parent = nullptr);

  // Looks every text up again (after a change of the interface language).
  void refresh();
  // The busy indicator stands still when the desktop asks for reduced motion.
  void setReducedMotion(bool reduced);

  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  QPushButton* permissionButton() const { return permission_; }
  SymbolButton* closeButton() const { return close_; }
  BusyIndicator* progress() const { return progress_; }

 private:
  std::optional<SelectionIssue> issue_;
  Actions actions_;
  BusyIndicator* progress_;
  QLabel* title_;
  SymbolButton* close_;
  QLabel* detail_;
  QPushButton* permission_;
};

}  // namespace glossweave
