#include "popup/status_item_controller.h"

#include <QApplication>
#include <QPalette>
#include <QPixmap>

#include "localization/l10n.h"
#include "popup/brand_mark.h"

namespace glossweave {

namespace {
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
    } else if (reason == QSystemTrayIcon::Trigger) {
      clicked(QApplication::keyboardModifiers().testFlag(Qt::ControlModifier));
    }
  });
  updatePresentation();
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
  iconAnimation_->finish();
  iconAnimation_.reset();
  tray_.hide();
}

bool StatusItemController::darkPanel() const {
  if (desktop_.darkPanel) return desktop_.darkPanel();
  return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

QString StatusItemController::frameDescription(int index) const {
  return localized(index == 0 ? "status.icon_idle" : "status.icon_ready");
}

const QIcon& StatusItemController::frame(int index) {
  auto& slot = frames_[static_cast<std::size_t>(index)];
  if (!slot) {
    QIcon icon;
    for (double ratio : {1.0, 2.0})
      icon.addPixmap(QPixmap::fromImage(StatusItemIcon::image(index / 12.0, darkPanel(), ratio)));
    slot = icon;
  }
  return *slot;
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
  for (const PopupDisplayBounds& screen : desktop_.screens())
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
  const std::vector<PopupDisplayBounds> screens =
      desktop_.screens ? desktop_.screens() : std::vector<PopupDisplayBounds>{};
  const std::optional<PopupAnchor> anchor = popupAnchorForClick(buttonPlacement(), pointer, screens);
  if (!anchor) return;
  if (menuRequested) {
    menuAnchor_ = anchor;
    if (callbacks_.onMenuOpening) callbacks_.onMenuOpening();
    menu_.popup(QPoint(static_cast<int>(pointer.x), static_cast<int>(pointer.y)));
    return;
  }
  if (callbacks_.onReadSelection) callbacks_.onReadSelection(*anchor);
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
