// The settings window as the program makes it: the application's own actions and shortcuts attached,
// real key events, the clipboard. Every Edit command works in the masked key field as in a line edit;
// the application takes the writing direction of the interface language. Real Qt, offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "app/app_menus.h"
#include "app/interface_language.h"
#include "app/settings_window_adapter.h"
#include "connections/coordinator/coordinator_fixture.h"
#include "localization/l10n.h"
#include "settings/provider_page.h"
#include "settings/settings_controls.h"
#include "settings/settings_window.h"
#include "settings/window/qt_application.h"

namespace glossweave {
namespace {

// Qt's complaints about a method called by name on a widget that has none (an edit command sent to a
// widget without it), while a test runs.
std::vector<std::string>& warnings() {
  static std::vector<std::string> said;
  return said;
}

class SettingsWindowInProgramTest : public testing::CoordinatorTest {
 protected:
  SettingsWindowInProgramTest() {
    warnings().clear();
    previousHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&,
                                                const QString& text) {
      if (type != QtDebugMsg && type != QtInfoMsg &&
          (text.contains(QStringLiteral("No such method")) || text.contains(QStringLiteral("invokeMethod"))))
        warnings().push_back(text.toStdString());
    });
    window.setProviders(coordinator.get());
    store->connection(ProviderKind::openRouter).setPhase(ProviderConnectionPhase::disconnected);
  }
  ~SettingsWindowInProgramTest() override {
    window.destroyWindow();
    qInstallMessageHandler(previousHandler);
    L10n::configure("en", {});
  }

  void settle() {
    for (int i = 0; i < 5; ++i) {
      executor.runUntilIdle();
      QApplication::processEvents();
    }
  }

  // The OpenRouter page with its key entry open, the window active and the key field focused.
  MaskedKeyField& openKeyField() {
    window.show(ProviderKind::chatGPT, ProviderKind::openRouter, std::nullopt);
    settle();
    SettingsWindow* shown = window.window();
    EXPECT_NE(shown, nullptr);
    provider = qobject_cast<ProviderPage*>(shown->currentPage());
    EXPECT_NE(provider, nullptr);
    provider->setShowsKeyEntry(true);
    settle();
    QApplication::setActiveWindow(shown);
    EXPECT_TRUE(QTest::qWaitForWindowActive(shown, 2000));
    provider->keyField()->setFocus();
    settle();
    return *provider->keyField();
  }

  std::string draft() const { return std::string(provider->keyDraft().text()); }

  QApplication& application = testing::qtApplication();  // before the members that need it
  QtMessageHandler previousHandler = nullptr;
  AppLanguageStore language{&defaults, [] { return std::vector<std::string>{"en"}; }};
  AppMenus menus{{.showSettings = {}, .hide = {}, .quit = {}}};
  QtSettingsWindow window{executor,
                          {.defaults = &defaults,
                           .language = &language,
                           .openURL = {},
                           .actions = [this] { return menus.actions(); },
                           .openPermissionSettings = {}}};
  ProviderPage* provider = nullptr;
};

// Keys as a user presses them, with the program's Ctrl+V, Ctrl+A... shortcuts on the window.
TEST_F(SettingsWindowInProgramTest, EveryEditCommandWorksInTheKeyFieldByItsKeys) {
  MaskedKeyField& field = openKeyField();
  ASSERT_EQ(QApplication::focusWidget(), &field);
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("sk-or-v1-pasted"));

  struct Step {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* draft;
  };
  const Step steps[] = {
      {"paste", Qt::Key_V, Qt::ControlModifier, "sk-or-v1-pasted"},
      {"select all, then a typed key replaces the key", Qt::Key_A, Qt::ControlModifier, "sk-or-v1-pasted"},
      {"typed over the selection", Qt::Key_X, Qt::NoModifier, "x"},
      {"undo", Qt::Key_Z, Qt::ControlModifier, "sk-or-v1-pasted"},
      {"redo", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "x"},
      {"select all, then paste replaces the key", Qt::Key_A, Qt::ControlModifier, "x"},
      {"pasted over the selection", Qt::Key_V, Qt::ControlModifier, "sk-or-v1-pasted"},
      {"copy never takes the key", Qt::Key_C, Qt::ControlModifier, "sk-or-v1-pasted"},
      {"select all", Qt::Key_A, Qt::ControlModifier, "sk-or-v1-pasted"},
      {"cut deletes the selection", Qt::Key_X, Qt::ControlModifier, ""},
      {"undo brings it back", Qt::Key_Z, Qt::ControlModifier, "sk-or-v1-pasted"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (std::string(step.what) == "copy never takes the key") {
      clipboard->setText(QStringLiteral("something else"));
      QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
    }
    QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), provider->keyField());
    EXPECT_EQ(draft(), step.draft);
  }
  EXPECT_EQ(clipboard->text(), QStringLiteral("something else")) << "the key went to the clipboard";
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// The same commands through the Edit menu's actions (as a click on a menu entry sends them), and in a
// widget that has none of them.
TEST_F(SettingsWindowInProgramTest, TheEditActionsReachTheFocusedFieldAndOnlyIt) {
  MaskedKeyField& field = openKeyField();
  QGuiApplication::clipboard()->setText(QStringLiteral("sk-or-v1-menu"));
  auto trigger = [this](const char* key) { menus.items().entries.at(key)->trigger(); };
  trigger("menu.paste");
  EXPECT_EQ(draft(), "sk-or-v1-menu");
  trigger("menu.select_all");
  EXPECT_TRUE(field.isAllSelected());
  trigger("menu.cut");
  EXPECT_EQ(draft(), "");
  trigger("menu.undo");
  EXPECT_EQ(draft(), "sk-or-v1-menu");
  trigger("menu.redo");
  EXPECT_EQ(draft(), "");

  // The tab bar has no editing commands: nothing happens and nothing is complained about.
  QTabBar* tabs = window.window()->findChild<QTabBar*>(QStringLiteral("Glossweave.ProviderTabs"));
  ASSERT_NE(tabs, nullptr);
  tabs->setFocus();
  for (const char* key : {"menu.paste", "menu.select_all", "menu.copy", "menu.cut", "menu.undo", "menu.redo"})
    trigger(key);
  EXPECT_EQ(draft(), "");
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// Push buttons, menus and dialogs outside the settings window (the popup, the tray menu) take the
// application's direction: it follows the interface language.
TEST_F(SettingsWindowInProgramTest, TheApplicationTakesTheDirectionOfTheInterfaceLanguage) {
  StoredInterfaceLanguage interfaceLanguage(language);
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  for (const auto& [code, direction] : {std::pair{"ar", Qt::RightToLeft}, std::pair{"ko", Qt::LeftToRight},
                                        std::pair{"ar", Qt::RightToLeft}, std::pair{"en", Qt::LeftToRight}}) {
    language.select(std::string(code));
    EXPECT_EQ(QGuiApplication::layoutDirection(), direction) << code;
    QPushButton button(QString::fromStdString(L10n::string("permission.open_settings")));
    EXPECT_EQ(button.layoutDirection(), direction) << code;
  }
}

}  // namespace
}  // namespace glossweave
