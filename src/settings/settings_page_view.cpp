#include "settings/settings_page_view.h"

#include <QTimer>

namespace glossweave {

SettingsPageView::SettingsPageView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void SettingsPageView::watch(Observable& observable) {
  subscriptions_.push_back(observable.observe([this] { scheduleRebuild(); }));
}

void SettingsPageView::keep(QWidget* widget) {
  for (const QPointer<QWidget>& kept : kept_) {
    if (kept == widget) return;
  }
  kept_.emplace_back(widget);
}

void SettingsPageView::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    if (rebuildPending_) rebuildNow();
  });
}

void SettingsPageView::rebuildNow() {
  rebuildPending_ = false;
  subscriptions_.clear();
  const QPointer<QWidget> focused = focusWidget();
  for (const QPointer<QWidget>& kept : kept_) {
    if (kept) {
      kept->hide();
      kept->setParent(this);
    }
  }
  delete content_;
  content_ = new QWidget(this);
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(0, 0, 0, 0);
  build(layout);
  this->layout()->addWidget(content_);
  // A layout shows a new child only on a later turn of the loop; the focus can go back only to a
  // widget that is shown, so the new content is shown now (a key typed meanwhile would go elsewhere).
  if (isVisible()) content_->show();
  // A kept widget that this content placed is shown with it; one left out (or made during this build
  // as a child of the page) stays hidden, so it never lies over the content at the page's origin.
  for (const QPointer<QWidget>& kept : kept_) {
    if (!kept) continue;
    if (kept->parentWidget() != this) {
      kept->show();
    } else {
      kept->hide();
    }
  }
  if (focused && focused->isVisible()) focused->setFocus();
}

}  // namespace glossweave
