#include "app/qt_bridges.h"

#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include "popup/popup_window_controller.h"
#include "popup/status_item_controller.h"
#include "popup/translator_panel.h"

namespace glossweave {

namespace {

AnchorRects rects(const PopupAnchor& anchor) {
  return {anchor.buttonFrame, anchor.visibleFrame};
}

class StatusItemBridgeImpl final : public StatusItemBridge {
 public:
  StatusItemBridgeImpl(Executor& main, Callbacks callbacks) : callbacks_(std::move(callbacks)) {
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
    // No self-updater on this system: the package manager updates the program.
    if (controller_->updateItem()) controller_->updateItem()->setVisible(false);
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
    if (controller_->updateItem()) controller_->updateItem()->setVisible(false);
  }
  bool isUnderPointer() const override {
    const QRect icon = controller_->tray().geometry();
    return !icon.isEmpty() && icon.contains(QCursor::pos());
  }
  bool isShown() const override {
    return QSystemTrayIcon::isSystemTrayAvailable() && controller_->tray().isVisible();
  }

 private:
  Callbacks callbacks_;
  std::unique_ptr<StatusItemController> controller_;
};

struct PanelTicket {
  std::uint64_t token = 0;
  PopupDisplayMode mode = PopupDisplayMode::invocation;
  std::string content;
  friend bool operator==(const PanelTicket&, const PanelTicket&) = default;
};

class PopupPanelBridgeImpl final : public PopupPanelBridge {
 public:
  PopupPanelBridgeImpl(Executor& main, Callbacks callbacks) : callbacks_(std::move(callbacks)) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 12, 16, 12);
    label_ = new QLabel(content);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setTextFormat(Qt::PlainText);
    layout->addWidget(label_);
    panel_.setContent(content);
    PopupWindowController<PanelTicket>::Callbacks forwarded;
    forwarded.onDismiss = [this](const PanelTicket& ticket) {
      if (callbacks_.onDismiss) callbacks_.onDismiss(ticket.token);
    };
    forwarded.onFocus = [this](const PanelTicket& ticket) {
      if (callbacks_.onFocus) callbacks_.onFocus(ticket.token);
    };
    forwarded.onDiscard = [this](const PanelTicket& ticket) {
      if (callbacks_.onDiscard) callbacks_.onDiscard(ticket.token);
    };
    forwarded.onVisibilityChanged = [this](const PanelTicket& ticket, bool visible) {
      if (callbacks_.onVisibilityChanged) callbacks_.onVisibilityChanged(ticket.token, visible);
    };
    controller_ = std::make_unique<PopupWindowController<PanelTicket>>(
        main, panel_, std::move(forwarded), [this] { return static_cast<double>(panel_.contentHeight()); });
    panel_.onBecameKey = [this] { controller_->windowDidBecomeKey(); };
    panel_.onExposureChanged = [this] { controller_->windowDidChangeExposure(); };
    panel_.onCloseRequest = [this] { controller_->windowShouldClose(); };
    panel_.onEscape = [this] { controller_->windowShouldClose(); };
    panel_.onSubmit = [this] {
      if (callbacks_.onSubmit) callbacks_.onSubmit();
    };
    panel_.onCopyTranslation = [this] {
      if (callbacks_.onCopy) callbacks_.onCopy();
    };
  }
  ~PopupPanelBridgeImpl() override { controller_.reset(); }

  void show(std::uint64_t token, Mode mode, std::string content,
            std::function<std::optional<AnchorRects>()> anchor, std::function<bool()> isCurrent) override {
    const PopupDisplayMode displayMode = mode == Mode::invocation    ? PopupDisplayMode::invocation
                                         : mode == Mode::restoration ? PopupDisplayMode::restoration
                                                                     : PopupDisplayMode::selectionRead;
    controller_->show(
        PanelTicket{token, displayMode, std::move(content)},
        [anchor = std::move(anchor)]() -> std::optional<PopupAnchor> {
          auto found = anchor ? anchor() : std::nullopt;
          if (!found) return std::nullopt;
          return PopupAnchor{found->buttonFrame, found->visibleFrame};
        },
        std::move(isCurrent));
  }
  void hide(const char* reason) override { controller_->hide(reason); }
  bool isUnderPointer() const override {
    return panel_.isVisible() && panel_.geometry().contains(QCursor::pos());
  }
  std::int64_t windowNumber() const override { return static_cast<std::int64_t>(panel_.winId()); }
  void setText(const std::string& text) override {
    const QString shown = QString::fromStdString(text);
    if (label_->text() == shown) return;
    label_->setText(shown);
    controller_->scheduleMeasurement();
  }

 private:
  Callbacks callbacks_;
  TranslatorPanel panel_;
  QLabel* label_ = nullptr;
  std::unique_ptr<PopupWindowController<PanelTicket>> controller_;
};

}  // namespace

std::unique_ptr<StatusItemBridge> StatusItemBridge::create(Executor& main, Callbacks callbacks) {
  return std::make_unique<StatusItemBridgeImpl>(main, std::move(callbacks));
}

std::unique_ptr<PopupPanelBridge> PopupPanelBridge::create(Executor& main, Callbacks callbacks) {
  return std::make_unique<PopupPanelBridgeImpl>(main, std::move(callbacks));
}

}  // namespace glossweave
