#pragma once

// The application and Edit menus. There is no global menu bar for a tray program on Linux: the
// actions carry their shortcuts (Ctrl+, settings, Ctrl+H hide, Ctrl+Q quit, and the editing keys) and
// are attached to the windows that take keyboard focus (the settings window), where the menus also
// show as a context menu. Titles follow the interface language.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>

namespace glossweave {

// Every item of the application and Edit menus under the key of its title.
class LocalizedMenuItems {
 public:
  std::map<std::string, QAction*> entries;
  // Every entry takes the text of its key again.
  void refresh();
};

class AppMenus {
 public:
  struct Actions {
    std::function<void()> showSettings;
    std::function<void()> hide;
    std::function<void()> quit;
  };

  explicit AppMenus(Actions actions);
  AppMenus(const AppMenus&) = delete;
  AppMenus& operator=(const AppMenus&) = delete;

  QMenu& applicationMenu() { return applicationMenu_; }
  QMenu& editMenu() { return editMenu_; }
  LocalizedMenuItems& items() { return items_; }
  // Every action with a shortcut, to attach to a window.
  std::vector<QAction*> actions() const;
  // The Quit item (Ctrl+Q), for windows other than the settings window to carry its shortcut.
  QAction* quitAction() const;
  // Titles again after a language change: the items, then the Edit menu's own title.
  void refresh();

 private:
  QAction* add(QMenu& menu, const std::string& key, const QKeySequence& shortcut,
               std::function<void()> action);

  Actions actions_;
  QMenu applicationMenu_;
  QMenu editMenu_;
  LocalizedMenuItems items_;
};

}  // namespace glossweave
