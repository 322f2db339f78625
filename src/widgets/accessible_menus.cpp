#include "widgets/accessible_menus.h"

#include <QAccessible>
#include <QAccessibleApplication>
#include <QApplication>
#include <QMenu>
#include <QWindow>

namespace glossweave {
namespace {

// The application's root: its windows as Qt lists them (no desktop window, no pop-up), and the
// menus shown now.
class ApplicationWithMenus final : public QAccessibleApplication {
 public:
  int childCount() const override { return static_cast<int>(children().size()); }

  QAccessibleInterface* child(int index) const override {
    const QObjectList list = children();
    if (index < 0 || index >= list.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(list.at(index));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->object() == nullptr) return -1;
    return static_cast<int>(children().indexOf(child->object()));
  }

 private:
  static QObjectList children() {
    QObjectList list;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->type() == Qt::Desktop) continue;
      QAccessibleInterface* root = window->accessibleRoot();
      if (root == nullptr || root->object() == nullptr) continue;
      // Of the pop-ups only a shown menu: a box's open list is already its box's child.
      if (window->type() == Qt::Popup && !(window->isVisible() && qobject_cast<QMenu*>(root->object())))
        continue;
      list.append(root->object());
    }
    return list;
  }
};

QAccessibleInterface* applicationRoot(const QString& /*className*/, QObject* object) {
  if (object == nullptr || object != QCoreApplication::instance()) return nullptr;
  return new ApplicationWithMenus();
}

}  // namespace

void showMenusInAccessibleTree() {
  static const bool installed = [] {
    QAccessible::installFactory(applicationRoot);
    return true;
  }();
  (void)installed;
}

}  // namespace glossweave
