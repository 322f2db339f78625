// The application and Edit menus: their items, shortcuts and actions, and their titles after a
// change of the interface language. Real Qt, offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <cstdlib>

#include "app/app_menus.h"
#include "localization/l10n.h"
#include "support/qt_runtime_folder.h"

// fontconfig's process-long cache, never released by Qt.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\n";
}

namespace glossweave {
namespace {

// Builds the one QApplication on the first call and hands back the same one afterwards.
// QApplication keeps references to argc and argv, so these are static and outlive the call; the
// application itself is never deleted.
QApplication& application() {
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // The platform is read while QApplication is constructed, so it has to be set before that; a
    // value already in the environment wins.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::useTestRuntimeFolder();
    return new QApplication(argc, argv);
  }();
  return *app;
}

void useLanguage(const char* code) {
  const std::vector<std::string> none;
  L10n::configure(code, none);
}

class AppMenusTest : public ::testing::Test {
 protected:
  AppMenusTest() { application(); }
  // The language is process-wide state, so a test that ends in Arabic would otherwise pass it on
  // to the next one.
  ~AppMenusTest() override { useLanguage("en"); }
  int settings = 0, hides = 0, quits = 0;
};

TEST_F(AppMenusTest, ItemsShortcutsAndTitlesFollowTheLanguage) {
  useLanguage("en");
  AppMenus menus({[this] { ++settings; }, [this] { ++hides; }, [this] { ++quits; }});
  // The order matters: entry i is compared with actions()[i], the application items first and then
  // the Edit items.
  const std::vector<std::pair<std::string, QKeySequence>> expected = {
      {"menu.settings", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
      {"menu.hide_app", QKeySequence(Qt::CTRL | Qt::Key_H)},
      {"menu.quit_app", QKeySequence(Qt::CTRL | Qt::Key_Q)},
      {"menu.undo", QKeySequence(Qt::CTRL | Qt::Key_Z)},
      {"menu.redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)},
      {"menu.cut", QKeySequence(Qt::CTRL | Qt::Key_X)},
      {"menu.copy", QKeySequence(Qt::CTRL | Qt::Key_C)},
      {"menu.paste", QKeySequence(Qt::CTRL | Qt::Key_V)},
      {"menu.select_all", QKeySequence(Qt::CTRL | Qt::Key_A)},
  };
  // Fatal on a mismatch, because the loop below indexes actions() by the positions of this list.
  ASSERT_EQ(menus.actions().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    QAction* item = menus.items().entries.at(expected[i].first);
    EXPECT_EQ(menus.actions()[i], item);
    EXPECT_EQ(item->shortcut(), expected[i].second);
    EXPECT_EQ(item->text().toStdString(), L10n::string(expected[i].first));
    EXPECT_NE(item->text().toStdString(), expected[i].first);  // every key has its English text
  }
  EXPECT_EQ(menus.applicationMenu().title(), QStringLiteral("Glossweave"));
  EXPECT_EQ(menus.editMenu().title().toStdString(), "Edit");

  useLanguage("ar");
  // The existing items are relabelled in place by this explicit call after the language has
  // changed.
  menus.refresh();
  for (const auto& [key, shortcut] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(menus.items().entries.at(key)->text().toStdString(), L10n::string(key));
    EXPECT_NE(menus.items().entries.at(key)->text().toStdString(), key);
  }
  EXPECT_EQ(menus.editMenu().title().toStdString(), L10n::string("menu.edit"));
  // The comparison with the lookup would also pass if both had stayed English; this one shows that
  // the title really changed.
  EXPECT_NE(menus.editMenu().title().toStdString(), "Edit");
}

TEST_F(AppMenusTest, TheShortcutsWorkInAWindowTheyAreAttachedTo) {
  useLanguage("en");
  AppMenus menus({[this] { ++settings; }, [this] { ++hides; }, [this] { ++quits; }});
  QWidget window;
  auto* field = new QLineEdit(&window);
  // A window shortcut fires only if its action belongs to a widget of the active window, hence the
  // adding here and the wait for activation below.
  for (QAction* action : menus.actions()) window.addAction(action);
  window.show();
  QApplication::setActiveWindow(&window);
  field->setFocus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 2000));

  QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_H, Qt::ControlModifier);
  EXPECT_EQ(settings, 1);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(hides, 1);

  // The Edit items act on the focused field.
  field->setText(QStringLiteral("hello"));
  // Triggered directly, since QLineEdit handles Ctrl+A, Ctrl+X and Ctrl+Z itself and key presses
  // would not prove that the items work.
  menus.items().entries.at("menu.select_all")->trigger();
  EXPECT_EQ(field->selectedText(), QStringLiteral("hello"));
  // Cuts what the previous step selected, so the field goes from "hello" to empty, and undo then
  // brings "hello" back.
  menus.items().entries.at("menu.cut")->trigger();
  EXPECT_TRUE(field->text().isEmpty());
  menus.items().entries.at("menu.undo")->trigger();
  EXPECT_EQ(field->text(), QStringLiteral("hello"));
}

}  // namespace
}  // namespace glossweave
