#include "popup/status_item_controller.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <cmath>

#include "localization/l10n.h"
#include "popup/status_item_icon.h"

namespace glossweave {

namespace {
// One frame of the tray icon, drawn whenever it is drawn: for the rectangle and device pixel ratio the
// tray gives it (never scaled from another size) and in the panel's appearance of that moment.
class StatusIconEngine : public QIconEngine {
 public:
  StatusIconEngine(double readiness, std::function<bool()> darkPanel)
      : readiness_(readiness), darkPanel_(std::move(darkPanel)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    StatusItemIcon::paint(painter, rect, readiness_, darkPanel_ && darkPanel_());
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }
  // The sizes trays commonly ask for, for those that take pictures rather than drawing the icon.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
  }
  QIconEngine* clone() const override { return new StatusIconEngine(readiness_, darkPanel_); }
  QString key() const override { return QStringLiteral("glossweave.status"); }

 private:
  double readiness_;
  std::function<bool()> darkPanel_;
};

QString localized(std::string_view key) {
  return QString::fromStdString(L10n::string(key));
}

std::string_view titleKey(StatusItemMenuAction action) {
  switch (action) {
    case StatusItemMenuAction::reopen:
      return "menu.reopen_translation";
    case StatusItemMenuAction::settings:
      return "menu.settings";
    case StatusItemMenuAction::update:
      return "menu.check_updates";
    case StatusItemMenuAction::quit:
      return "menu.quit_app";
  }
  return {};
}
}  // namespace

StatusItemController::StatusItemController(Executor& executor, Callbacks callbacks, DesktopSettings desktop,
                                           TrayGeometry trayGeometry)
    : callbacks_(std::move(callbacks)), desktop_(std::move(desktop)), trayGeometry_(std::move(trayGeometry)) {
  if (!desktop_.reducedMotion) desktop_.reducedMotion = [] { return false; };
  if (!trayGeometry_) {
    trayGeometry_ = [this]() -> std::optional<Rect> {
      const QRect geometry = tray_.geometry();
      if (geometry.isEmpty()) return std::nullopt;
      return Rect{double(geometry.x()), double(geometry.y()), double(geometry.width()),
                  double(geometry.height())};
    };
  }
  tray_.setIcon(frame(0));
  iconAnimation_ = std::make_unique<StatusItemIconAnimation>(executor, desktop_.reducedMotion(),
                                                             [this](double readiness) { render(readiness); });
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Context) {
      clicked(true);
    } else if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
      // Every press is a click: the tray reports the second of two quick presses as a double click,
      // and dropping it would leave a click that puts the popup away and one that reads a new
      // selection a moment later with only the first done.
      clicked(QApplication::keyboardModifiers().testFlag(Qt::ControlModifier));
    }
  });
  updatePresentation();
  if (desktop_.watch) desktopWatcher_ = desktop_.watch([this] { desktopChanged(); });
  for (StatusItemMenuAction action : {StatusItemMenuAction::reopen, StatusItemMenuAction::settings,
                                      StatusItemMenuAction::update, StatusItemMenuAction::quit}) {
    if (action == StatusItemMenuAction::quit) menu_.addSeparator();
    QAction* item = menu_.addAction(localized(titleKey(action)));
    if (action == StatusItemMenuAction::quit) item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(item, &QAction::triggered, this, [this, action] { chooseMenuEntry(action); });
    entries_[action] = item;
    if (action == StatusItemMenuAction::update) updateItem_ = item;
  }
}

StatusItemController::~StatusItemController() {
  desktopWatcher_.reset();
  iconAnimation_->finish();
  iconAnimation_.reset();
  tray_.hide();
}

QString StatusItemController::frameDescription(int index) const {
  return localized(index == 0 ? "status.icon_idle" : "status.icon_ready");
}

const QIcon& StatusItemController::frame(int index) {
  auto& slot = frames_[static_cast<std::size_t>(index)];
  if (!slot) {
    // The engine reads the panel's appearance when it draws; it holds the setting, not the controller.
    std::function<bool()> dark = desktop_.darkPanel ? desktop_.darkPanel : [] {
      return QApplication::palette().color(QPalette::Window).lightness() < 128;
    };
    slot = QIcon(new StatusIconEngine(index / 12.0, std::move(dark)));
  }
  return *slot;
}

void StatusItemController::desktopChanged() {
  reducedMotionChanged();
  // The frames draw in the appearance of the moment they are drawn: have the tray draw again.
  tray_.setIcon(frame(shownFrame_));
}

void StatusItemController::render(double readiness) {
  const int index = statusIconFrameIndex(readiness);
  if (index == shownFrame_) return;
  shownFrame_ = index;
  tray_.setIcon(frame(index));
}

void StatusItemController::setAvailability(SelectionAvailability availability) {
  if (availability == availability_) return;
  availability_ = availability;
  updatePresentation();
}

void StatusItemController::updatePresentation() {
  const bool ready = availability_ == SelectionAvailability::ready;
  iconAnimation_->setReady(ready);
  // A tray icon has one text: the tooltip, which assistive technologies also read.
  tray_.setToolTip(localized(ready ? "status.ready_tooltip" : "status.idle_tooltip"));
}

void StatusItemController::reducedMotionChanged() {
  iconAnimation_->setReducedMotion(desktop_.reducedMotion());
}

void StatusItemController::refreshLocalizedPresentation() {
  for (auto& [action, item] : entries_) item->setText(localized(titleKey(action)));
  updatePresentation();
}

std::optional<StatusButtonPlacement> StatusItemController::buttonPlacement() const {
  const std::optional<Rect> button = trayGeometry_();
  if (!button || !desktop_.screens) return std::nullopt;
  const Point centre{button->x + button->width / 2, button->y + button->height / 2};
  for (const DisplayBounds& screen : desktop_.screens())
    if (rectContains(screen.frame, centre)) return StatusButtonPlacement{*button, screen};
  return std::nullopt;
}

std::optional<PopupAnchor> StatusItemController::popupAnchor() const {
  if (auto placement = buttonPlacement())
    return PopupAnchor{placement->buttonFrame, placement->screen.visibleFrame};
  return std::nullopt;
}

void StatusItemController::clicked(bool menuRequested) {
  const Point pointer = desktop_.pointer ? desktop_.pointer() : Point{};
  const std::vector<DisplayBounds> screens =
      desktop_.screens ? desktop_.screens() : std::vector<DisplayBounds>{};
  const std::optional<PopupAnchor> anchor = popupAnchorForClick(buttonPlacement(), pointer, screens);
  if (!anchor) return;
  if (menuRequested) {
    menuAnchor_ = anchor;
    if (callbacks_.onMenuOpening) callbacks_.onMenuOpening();
    menu_.popup(menuPosition(*anchor, menu_.sizeHint()));
    return;
  }
  if (callbacks_.onReadSelection) callbacks_.onReadSelection(*anchor);
}

QPoint StatusItemController::menuPosition(const PopupAnchor& anchor, const QSize& menuSize) {
  // Under the icon, its left edge on the icon's; above it when the icon sits in the lower half of
  // its screen (a panel at the bottom), as the popup does, so that the menu opens towards the screen.
  const Rect& button = anchor.buttonFrame;
  const Rect& visible = anchor.visibleFrame;
  const bool bottomPanel = button.y + button.height * 0.5 > visible.y + visible.height * 0.5;
  const double x = button.x;
  const double y = bottomPanel ? button.y - menuSize.height() : button.maxY();
  return QPoint(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
}

void StatusItemController::chooseMenuEntry(StatusItemMenuAction action) {
  switch (action) {
    case StatusItemMenuAction::reopen:
      if (menuAnchor_ && callbacks_.onReopen) callbacks_.onReopen(*menuAnchor_);
      return;
    case StatusItemMenuAction::settings:
      if (callbacks_.onSettings) callbacks_.onSettings();
      return;
    case StatusItemMenuAction::update:
      if (callbacks_.onUpdate) callbacks_.onUpdate();
      return;
    case StatusItemMenuAction::quit:
      if (callbacks_.onQuit) callbacks_.onQuit();
      return;
  }
}

}  // namespace glossweave
