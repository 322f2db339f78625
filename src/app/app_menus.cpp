/*
 * Builds the application and Edit menus and keeps their titles in the interface language. The
 * constructor adds each item through add(), which records it under its text key; refresh() later
 * walks those records to set the titles again. Application items run the callbacks handed in,
 * while editing items look up the focused widget at the moment they are triggered.
 */
#include "app/app_menus.h"

#include <QApplication>
#include <QMetaObject>
#include <QWidget>

#include "localization/l10n.h"

namespace glossweave {

namespace {

QString text(const std::string& key) {
  return QString::fromStdString(L10n::string(key));
}

// The standard editing command goes to the focused widget when it has one of that name (a line edit, a
// text editor, the masked key field); elsewhere the command does nothing.
std::function<void()> editCommand(const char* slot) {
  // Only the pointer is captured, so the name must outlive the action; the string literals used
  // below do.
  return [slot] {
    QWidget* focused = QApplication::focusWidget();
    if (!focused) return;
    // Qt looks methods up by full signature, "selectAll()" for example, but invokes them by bare
    // name.
    const QByteArray signature = QByteArray(slot) + "()";
    if (focused->metaObject()->indexOfMethod(signature.constData()) < 0) return;
    QMetaObject::invokeMethod(focused, slot);
  };
}

}  // namespace

void LocalizedMenuItems::refresh() {
  for (auto& [key, item] : entries) item->setText(text(key));
}

AppMenus::AppMenus(Actions actions) : actions_(std::move(actions)) {
  applicationMenu_.setTitle(QStringLiteral("Glossweave"));
  add(applicationMenu_, "menu.settings", QKeySequence(Qt::CTRL | Qt::Key_Comma), actions_.showSettings);
  applicationMenu_.addSeparator();
  add(applicationMenu_, "menu.hide_app", QKeySequence(Qt::CTRL | Qt::Key_H), actions_.hide);
  add(applicationMenu_, "menu.quit_app", QKeySequence(Qt::CTRL | Qt::Key_Q), actions_.quit);

  editMenu_.setTitle(text("menu.edit"));
  add(editMenu_, "menu.undo", QKeySequence(Qt::CTRL | Qt::Key_Z), editCommand("undo"));
  add(editMenu_, "menu.redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), editCommand("redo"));
  editMenu_.addSeparator();
  add(editMenu_, "menu.cut", QKeySequence(Qt::CTRL | Qt::Key_X), editCommand("cut"));
  add(editMenu_, "menu.copy", QKeySequence(Qt::CTRL | Qt::Key_C), editCommand("copy"));
  add(editMenu_, "menu.paste", QKeySequence(Qt::CTRL | Qt::Key_V), editCommand("paste"));
  add(editMenu_, "menu.select_all", QKeySequence(Qt::CTRL | Qt::Key_A), editCommand("selectAll"));
}

QAction* AppMenus::add(QMenu& menu, const std::string& key, const QKeySequence& shortcut,
                       std::function<void()> action) {
  QAction* item = menu.addAction(text(key));
  item->setShortcut(shortcut);
  // Active in the window the action is attached to, and in its child widgets.
  item->setShortcutContext(Qt::WindowShortcut);
  // The callback is moved into the connection; an empty one makes the item do nothing.
  QObject::connect(item, &QAction::triggered, [action = std::move(action)] {
    if (action) action();
  });
  // The menu owns the action. A key used twice would leave only the later item to be retitled.
  items_.entries[key] = item;
  return item;
}

std::vector<QAction*> AppMenus::actions() const {
  std::vector<QAction*> result;
  // Application items come first, then Edit items, without separators.
  for (const QMenu* menu : {&applicationMenu_, &editMenu_})
    for (QAction* item : menu->actions())
      if (!item->isSeparator()) result.push_back(item);
  return result;
}

QAction* AppMenus::quitAction() const {
  const auto found = items_.entries.find("menu.quit_app");
  return found != items_.entries.end() ? found->second : nullptr;
}

void AppMenus::refresh() {
  items_.refresh();
  // The Edit title is no item and is missing from the entries, so it is set separately. The
  // application menu's title is a fixed name.
  editMenu_.setTitle(text("menu.edit"));
}

}  // namespace glossweave
