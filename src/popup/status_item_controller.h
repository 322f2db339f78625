#pragma once

// Glossweave's tray icon: shows whether the frontmost application holds a text selection through the
// drawn, animated glyph; a left click asks to read the selection, carrying the anchor the popup will
// hang from; a right click or a Ctrl-click opens the tray menu (show last translation, settings,
// check for updates, quit). It decides nothing itself: every action leaves through a callback.

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "popup/status_item_anchor.h"
#include "popup/status_item_icon_animation.h"
#include "selection/selection_model.h"
#include "widgets/desktop_settings.h"

namespace glossweave {

enum class StatusItemMenuAction { reopen, settings, update, quit };

class StatusItemController : public QObject {
  Q_OBJECT

 public:
  struct Callbacks {
    std::function<void(const PopupAnchor&)> onReadSelection;
    std::function<void()> onMenuOpening;
    std::function<void(const PopupAnchor&)> onReopen;
    std::function<void()> onSettings;
    std::function<void()> onUpdate;
    std::function<void()> onQuit;
  };

  // The tray's own geometry of the icon, when it reports one (an empty rectangle counts as none).
  using TrayGeometry = std::function<std::optional<Rect>()>;

  StatusItemController(Executor& executor, Callbacks callbacks,
                       DesktopSettings desktop = DesktopSettings::system(), TrayGeometry trayGeometry = {});
  ~StatusItemController() override;

  SelectionAvailability availability() const { return availability_; }
  // A different value moves the icon towards ready or idle and re-titles it; the same value does nothing.
  void setAvailability(SelectionAvailability availability);
  // The desktop's reduced-motion setting changed.
  void reducedMotionChanged();
  // The desktop's settings or theme may have changed: motion is read again and the icon redrawn.
  void desktopChanged();
  // Every text again, after a change of the interface language.
  void refreshLocalizedPresentation();

  // The anchor of the icon itself, for popup effects that come without one.
  std::optional<PopupAnchor> popupAnchor() const;

  // A click on the icon: a menu request or a read.
  void clicked(bool menuRequested);
  void chooseMenuEntry(StatusItemMenuAction action);
  // Where the tray menu of a click with this anchor opens (its top-left corner).
  static QPoint menuPosition(const PopupAnchor& anchor, const QSize& menuSize);

  QSystemTrayIcon& tray() { return tray_; }
  QMenu& menu() { return menu_; }
  QAction* updateItem() const { return updateItem_; }
  QAction* entry(StatusItemMenuAction action) const { return entries_.at(action); }
  int shownFrameIndex() const { return shownFrame_; }
  const std::optional<PopupAnchor>& menuAnchor() const { return menuAnchor_; }
  // The icon frame for an index (0...12), made on first use; its description follows the language.
  const QIcon& frame(int index);
  QString frameDescription(int index) const;
  StatusItemIconAnimation& iconAnimation() { return *iconAnimation_; }

 private:
  void render(double readiness);
  void updatePresentation();
  std::optional<StatusButtonPlacement> buttonPlacement() const;

  Callbacks callbacks_;
  DesktopSettings desktop_;
  TrayGeometry trayGeometry_;
  QSystemTrayIcon tray_;
  QMenu menu_;
  QAction* updateItem_ = nullptr;
  std::map<StatusItemMenuAction, QAction*> entries_;
  std::array<std::optional<QIcon>, kStatusIconFrameCount> frames_;
  std::unique_ptr<StatusItemIconAnimation> iconAnimation_;
  SelectionAvailability availability_ = SelectionAvailability::idle;
  std::optional<PopupAnchor> menuAnchor_;
  int shownFrame_ = 0;
  std::unique_ptr<QObject> desktopWatcher_;
};

}  // namespace glossweave
