/*
 * Puts the tray icon's controller behind the StatusItemBridge interface. Its events pass through
 * forwarding lambdas to the caller's callbacks, with an anchor handed on as its two frames, and
 * calls from the other side go to the controller. The update entry's state is kept here as well,
 * because it has to be applied again whenever the controller renews its texts.
 */
#include "app/qt_bridges.h"

#include <QCursor>
#include <QMenu>

#include "popup/status_item_controller.h"

namespace glossweave {

namespace {

AnchorRects rects(const PopupAnchor& anchor) {
  return {anchor.buttonFrame, anchor.visibleFrame};
}

class StatusItemBridgeImpl final : public StatusItemBridge {
 public:
  StatusItemBridgeImpl(Executor& main, Callbacks callbacks) : callbacks_(std::move(callbacks)) {
    // Each forwarder tests its target when the event arrives, so a callback left unset is passed
    // over.
    StatusItemController::Callbacks forwarded;
    forwarded.onReadSelection = [this](const PopupAnchor& anchor) {
      if (callbacks_.onReadSelection) callbacks_.onReadSelection(rects(anchor));
    };
    forwarded.onMenuOpening = [this] {
      if (callbacks_.onMenuOpening) callbacks_.onMenuOpening();
    };
    forwarded.onReopen = [this](const PopupAnchor& anchor) {
      if (callbacks_.onReopen) callbacks_.onReopen(rects(anchor));
    };
    forwarded.onSettings = [this] {
      if (callbacks_.onSettings) callbacks_.onSettings();
    };
    forwarded.onUpdate = [this] {
      if (callbacks_.onUpdate) callbacks_.onUpdate();
    };
    forwarded.onQuit = [this] {
      if (callbacks_.onQuit) callbacks_.onQuit();
    };
    controller_ = std::make_unique<StatusItemController>(main, std::move(forwarded));
    // X11 does not tell when this application's own menu tracks the pointer.
    QObject::connect(&controller_->menu(), &QMenu::aboutToShow, [this] {
      if (callbacks_.onMenuTracking) callbacks_.onMenuTracking(true);
    });
    QObject::connect(&controller_->menu(), &QMenu::aboutToHide, [this] {
      if (callbacks_.onMenuTracking) callbacks_.onMenuTracking(false);
    });
    // Hidden until the delegate gives the updater's state (no updater: it stays hidden).
    applyUpdateEntry();
    // Shown last, when the callbacks are connected and the update entry has its hidden state.
    controller_->tray().show();
  }

  SelectionAvailability availability() const override { return controller_->availability(); }
  void setAvailability(SelectionAvailability availability) override {
    controller_->setAvailability(availability);
  }
  std::optional<AnchorRects> popupAnchor() const override {
    if (auto anchor = controller_->popupAnchor()) return rects(*anchor);
    return std::nullopt;
  }
  void refreshLocalizedPresentation() override {
    controller_->refreshLocalizedPresentation();
    // The controller titles every entry again; the updater's title follows from the delegate.
    applyUpdateEntry();
  }
  void setUpdateEntry(bool visible, bool enabled, const std::string& title) override {
    updateVisible_ = visible;
    updateEnabled_ = enabled;
    updateTitle_ = title;
    applyUpdateEntry();
  }
  bool isUnderPointer() const override {
    const QRect icon = controller_->tray().geometry();
    // With no geometry reported the answer is false. An icon 24 pixels wide at x = 100 covers 100
    // to 123.
    return !icon.isEmpty() && icon.contains(QCursor::pos());
  }
  bool isShown() const override {
    // isVisible tells only that the icon was asked to show, which also holds without a tray, so
    // both are required.
    return QSystemTrayIcon::isSystemTrayAvailable() && controller_->tray().isVisible();
  }

 private:
  void applyUpdateEntry() {
    QAction* item = controller_->updateItem();
    if (!item) return;
    item->setVisible(updateVisible_);
    item->setEnabled(updateEnabled_);
    // An empty title leaves the text the controller gave the entry.
    if (!updateTitle_.empty()) item->setText(QString::fromStdString(updateTitle_));
  }

  Callbacks callbacks_;
  // Declared after callbacks_ and so destroyed before it: the callbacks still exist while the
  // controller is taken down.
  std::unique_ptr<StatusItemController> controller_;
  bool updateVisible_ = false;
  bool updateEnabled_ = false;
  std::string updateTitle_;
};

}  // namespace

std::unique_ptr<StatusItemBridge> StatusItemBridge::create(Executor& main, Callbacks callbacks) {
  return std::make_unique<StatusItemBridgeImpl>(main, std::move(callbacks));
}

}  // namespace glossweave
