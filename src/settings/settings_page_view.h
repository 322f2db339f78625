#pragma once

// The base of the settings pages: a page draws itself from the observed state into a fresh content
// widget whenever something it reads changed (coalesced to one rebuild per turn of the event loop).
// Widgets that must keep their own state across rebuilds (the key field, the model pop-up) are kept by
// the page and put back into each new content.

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <vector>

#include "base/observable.h"

namespace glossweave {

class SettingsPageView : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsPageView(QWidget* parent = nullptr);

  // Draws the page now (tests and the first showing).
  void rebuildNow();
  // Asks for a rebuild on the next turn of the event loop; several asks give one rebuild.
  void scheduleRebuild();

 protected:
  // Fills `layout` (a vertical stack of the content widget) from the current state.
  virtual void build(QVBoxLayout* layout) = 0;
  // Observes `observable` until the next rebuild.
  void watch(Observable& observable);
  // A widget that survives rebuilds: it is taken out of the old content before that is deleted.
  void keep(QWidget* widget);

 private:
  QWidget* content_ = nullptr;
  std::vector<Subscription> subscriptions_;
  std::vector<QPointer<QWidget>> kept_;
  bool rebuildPending_ = false;
};

}  // namespace glossweave
