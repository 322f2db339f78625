#include "settings/settings_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <string>

#include "connections/coordinator/coordinator_fixture.h"
#include "localization/l10n.h"
#include "settings/defaults_notice.h"
#include "settings/provider_page.h"
#include "settings/settings_controls.h"
#include "settings/settings_pages.h"
#include "settings/window/qt_application.h"

namespace glossweave {
namespace {

using testing::picturesFolder;
using testing::qtApplication;

class SettingsWindowTest : public testing::CoordinatorTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  SettingsWindowTest() {
    qtApplication();
    settings.setOnVisibleProviderChange(
        [this](std::optional<ProviderKind> kind) { coordinator->setVisiblePanel(kind); });
  }
  ~SettingsWindowTest() override {
    window.reset();
    L10n::configure("en", {});
  }

  void SetUp() override {
    language.select(std::string(GetParam()));
    settings.open(ProviderKind::chatGPT);
  }

  SettingsWindow& openWindow(AppUpdater* updater = nullptr) {
    openWindowKeepingSize(updater);
    window->resize(640, 560);
    settle();
    return *window;
  }

  SettingsWindow& openWindowKeepingSize(AppUpdater* updater = nullptr) {
    window = std::make_unique<SettingsWindow>(
        executor, settings, language, updater, coordinator.get(),
        SettingsActions{[this](std::string url) { opened.push_back(std::move(url)); },
                        [this] { ++permissionSettingsOpened; }, nullptr});
    window->show();
    settings.windowVisibilityChanged(true);
    settle();
    return *window;
  }

  void settle() {
    for (int i = 0; i < 5; ++i) {
      executor.runUntilIdle();
      QApplication::processEvents();
    }
  }

  void render(const std::string& name) {
    settle();
    const QImage picture = window->grab().toImage();
    const std::string file = (picturesFolder() / (std::string(GetParam()) + "-" + name + ".png")).string();
    ASSERT_TRUE(picture.save(QString::fromStdString(file))) << file;
  }

  template <typename T>
  T* page() {
    return window->currentPage() ? qobject_cast<T*>(window->currentPage()) : nullptr;
  }

  static Task<bool> answer(bool granted) { co_return granted; }
  SettingsCoordinator settings{&defaults, executor, [this] { return answer(accessibilityOn); }};
  AppLanguageStore language{&defaults, [] { return std::vector<std::string>{"en"}; }};
  bool accessibilityOn = false;
  std::vector<std::string> opened;
  int permissionSettingsOpened = 0;
  std::unique_ptr<SettingsWindow> window;
};

TEST_P(SettingsWindowTest, IntroductionLanguageAndUpdatesPages) {
  openWindow();
  ASSERT_NE(page<IntroductionPage>(), nullptr);
  EXPECT_EQ(page<IntroductionPage>()->expandedQuestions().size(), 1u);
  EXPECT_EQ(window->layoutDirection(), std::string(GetParam()) == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
  render("introduction");
  // The line for a desktop without a tray, above the page.
  window->setNotice("status.tray_unavailable");
  render("introduction-tray-notice");
  // With it, the lines for a settings file that was set aside and a change that could not be saved.
  const std::string file = "/home/user/.config/glossweave/defaults.json";
  window->setNotices(
      {{"status.tray_unavailable", {}},
       userDefaultsNotice({UserDefaultsProblem::Kind::unreadableKeptAside, file, file + ".unreadable", 0}),
       userDefaultsNotice({UserDefaultsProblem::Kind::writeFailed, file, std::nullopt, ENOSPC})});
  render("introduction-settings-file-notices");
  window->setNotice(std::nullopt);
  settings.select(SettingsPage::language);
  settle();
  ASSERT_NE(page<LanguagePage>(), nullptr);
  render("language");
  settings.select(SettingsPage::updates);
  settle();
  ASSERT_NE(page<UpdatesPage>(), nullptr);
  auto updater = AppUpdater::packageManaged(
      executor, [] { return false; }, nullptr);
  render("updates-no-updater");
  settings.select(SettingsPage::help);
  settle();
  render("help");
}

TEST(SettingsSidebarMaterialTest, ReducedTransparencyGivesTheOpaqueWindowColour) {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(236, 236, 236));
  palette.setColor(QPalette::WindowText, QColor(0, 0, 0));
  EXPECT_EQ(settingsSidebarMaterial(palette, true), QColor(236, 236, 236));
  const QColor frosted = settingsSidebarMaterial(palette, false);
  EXPECT_LT(frosted.lightness(), 236);
  EXPECT_GT(frosted.lightness(), 210);  // a tint, not a different colour
}

TEST_P(SettingsWindowTest, TheSidebarFollowsTheTransparencySettingOnTheSideOfTheWritingDirection) {
  bool reduced = false;
  openWindow();
  window->setDesktopSettings(
      DesktopSettings{.reducedMotion = [] { return false; }, .reducedTransparency = [&] { return reduced; }});
  const bool rightToLeft = std::string(GetParam()) == "ar";
  // A point low in the sidebar, below its buttons, on the leading side.
  const QPoint probe(rightToLeft ? window->width() - 20 : 20, window->height() - 20);
  const QColor windowColour = window->palette().color(QPalette::Window);
  settle();
  EXPECT_NE(window->grab().toImage().pixelColor(probe), windowColour);
  render("sidebar-frosted");
  reduced = true;
  window->setDesktopSettings(
      DesktopSettings{.reducedMotion = [] { return false; }, .reducedTransparency = [&] { return reduced; }});
  settle();
  EXPECT_EQ(window->grab().toImage().pixelColor(probe), windowColour);
  render("sidebar-opaque");
}

// Under reduced motion the walkthrough jumps to the new step: no fade, no redraw timer.
TEST_P(SettingsWindowTest, UnderReducedMotionTheHelpStepsJump) {
  openWindow();
  window->setDesktopSettings(
      DesktopSettings{.reducedMotion = [] { return true; }, .reducedTransparency = [] { return false; }});
  settings.select(SettingsPage::help);
  settle();
  auto* help = page<HelpPage>();
  ASSERT_NE(help, nullptr);
  help->showStep(2);
  QApplication::processEvents();
  ASSERT_NE(help->illustration(), nullptr);
  EXPECT_EQ(help->step(), 2);
  EXPECT_EQ(help->illustration()->animationProgress(), 1);
  EXPECT_FALSE(executor.nextTimerDelay().has_value());
  render("help-step-3");
}

TEST_P(SettingsWindowTest, PermissionsPageFollowsTheAccessibilityState) {
  openWindow();
  settings.select(SettingsPage::permissions);
  settle();
  ASSERT_NE(page<PermissionsPage>(), nullptr);
  EXPECT_EQ(window->findChildren<SettingsDisclosure*>().size(), 2u);  // guide and troubleshooting
  render("permissions-off");
  accessibilityOn = true;
  settings.refreshPermission();
  settle();
  EXPECT_EQ(window->findChildren<SettingsDisclosure*>().size(), 1u);
  render("permissions-on");
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (button->text() == QString::fromStdString(L10n::string("permission.open_settings"))) button->click();
  }
  EXPECT_EQ(permissionSettingsOpened, 1);
}

TEST_P(SettingsWindowTest, ProviderPageStates) {
  // ChatGPT signed in, its catalogue loaded.
  signInChatGPT();
  settings.select(SettingsPage::translation, ProviderKind::chatGPT);
  openWindow();
  EXPECT_EQ(coordinator->visiblePanel(), ProviderKind::chatGPT);
  ProviderPage* provider = page<ProviderPage>();
  ASSERT_NE(provider, nullptr);
  settle();
  render("translation-chatgpt-connected");

  // OpenRouter, disconnected, with the manual key entry open and a key typed.
  store->connection(ProviderKind::openRouter).setPhase(ProviderConnectionPhase::disconnected);
  for (QTabBar* tabs : window->findChildren<QTabBar*>()) {
    if (tabs->objectName() == QStringLiteral("Glossweave.ProviderTabs")) Q_EMIT tabs->tabBarClicked(1);
  }
  settle();
  EXPECT_EQ(settings.provider(), ProviderKind::openRouter);
  provider = page<ProviderPage>();
  provider->setShowsKeyEntry(true);
  provider->keyField()->setFocus();
  QTest::keyClicks(provider->keyField(), "sk-or-v1-typed");
  settle();
  EXPECT_EQ(provider->keyDraft().text(), "sk-or-v1-typed");
  render("translation-openrouter-key");
  // A blank draft keeps Connect disabled; a real one enables it.
  bool connectEnabled = false;
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (button->text() == QString::fromStdString(L10n::string("connection.connect")))
      connectEnabled = button->isEnabled();
  }
  EXPECT_TRUE(connectEnabled);

  // Closing the window empties the draft.
  settings.markClosed();
  settle();
  EXPECT_TRUE(page<ProviderPage>()->keyDraft().isEmpty());
}

TEST_P(SettingsWindowTest, TheKeyFieldKeepsTheFocusWhileTheUserTypes) {
  store->connection(ProviderKind::openRouter).setPhase(ProviderConnectionPhase::disconnected);
  settings.select(SettingsPage::translation, ProviderKind::openRouter);
  openWindow();
  window->activateWindow();
  ProviderPage* provider = page<ProviderPage>();
  ASSERT_NE(provider, nullptr);
  provider->setShowsKeyEntry(true);
  settle();
  QTest::mouseClick(provider->keyField(), Qt::LeftButton);
  settle();
  // Each key goes where the keyboard focus is, and the page rebuilds between keys.
  const std::string key = "sk-or-v1-typed";
  for (char c : key) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_EQ(focused, provider->keyField()) << "after " << provider->keyDraft().text().size() << " keys";
    QTest::keyClick(focused, c);
    settle();
  }
  EXPECT_EQ(provider->keyDraft().text(), key);
}

TEST_P(SettingsWindowTest, TheTypedKeyIsKeptAfterARefusalAndWipedAfterSuccess) {
  store->connection(ProviderKind::openRouter).setPhase(ProviderConnectionPhase::disconnected);
  settings.select(SettingsPage::translation, ProviderKind::openRouter);
  openWindow();
  ProviderPage* provider = page<ProviderPage>();
  ASSERT_NE(provider, nullptr);
  provider->setShowsKeyEntry(true);
  provider->keyField()->setFocus();
  QTest::keyClicks(provider->keyField(), "   ");
  QTest::keyClick(provider->keyField(), Qt::Key_Return);  // Return submits even a blank draft
  settle();
  EXPECT_EQ(store->connection(ProviderKind::openRouter).errorMessage(),
            L10n::string("connection.invalid_key"));
  EXPECT_EQ(provider->keyDraft().text(), "   ");  // kept after the refusal
  render("translation-openrouter-invalid-key");

  QTest::keyClick(provider->keyField(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(provider->keyField(), Qt::Key_Backspace);
  EXPECT_TRUE(provider->keyDraft().isEmpty());
  QTest::keyClicks(provider->keyField(), "sk-or-v1-0123456789abcdef");
  const char* storage = provider->keyDraft().storage();
  const std::size_t capacity = provider->keyDraft().storageCapacity();
  QTest::keyClick(provider->keyField(), Qt::Key_Return);
  settle();
  ASSERT_EQ(candidateKeys.size(), 1u);
  EXPECT_EQ(candidateKeys[0], "sk-or-v1-0123456789abcdef");
  EXPECT_EQ(store->connection(ProviderKind::openRouter).phase(), ProviderConnectionPhase::connected);
  provider = page<ProviderPage>();
  EXPECT_TRUE(provider->keyDraft().isEmpty());
  ASSERT_EQ(provider->keyDraft().storage(), storage);
  EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == 0; }));
  render("translation-openrouter-connected");
}

TEST_P(SettingsWindowTest, AnUnchangedModelListLeavesThePopUpMenuAlone) {
  signInChatGPT();
  settings.select(SettingsPage::translation, ProviderKind::chatGPT);
  openWindow();
  ModelComboBox* box = page<ProviderPage>()->modelBox();
  ASSERT_NE(box, nullptr);
  const int rebuilds = box->rebuildCount();
  EXPECT_GE(rebuilds, 1);
  page<ProviderPage>()->rebuildNow();
  store->connection(ProviderKind::chatGPT).setAccountLabel(std::string("other@example.com"));
  settle();
  EXPECT_EQ(box->rebuildCount(), rebuilds);
}

TEST_P(SettingsWindowTest, TheSidebarChoosesPagesAndTheLanguagePickerRetitlesTheWindowAtOnce) {
  openWindow();
  QPushButton* languageButton = window->findChild<QPushButton*>(QStringLiteral("language"));
  ASSERT_NE(languageButton, nullptr);
  languageButton->click();
  settle();
  EXPECT_EQ(settings.page(), SettingsPage::language);
  EXPECT_EQ(defaults.string(SettingsCoordinator::kSelectedPageKey), "language");
  ASSERT_NE(page<LanguagePage>(), nullptr);
  QComboBox* picker = page<LanguagePage>()->findChild<QComboBox*>();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->itemText(2), QStringLiteral("한국어"));  // names stay in their own language
  picker->setCurrentIndex(2);
  Q_EMIT picker->activated(2);
  settle();
  EXPECT_EQ(language.selection(), "ko");
  EXPECT_EQ(window->layoutDirection(), Qt::LeftToRight);
  bool retitled = false;
  for (QLabel* label : window->findChildren<QLabel*>()) retitled |= label->text() == QStringLiteral("언어");
  EXPECT_TRUE(retitled);
  ASSERT_NE(page<LanguagePage>(), nullptr);  // still on the same page
  page<LanguagePage>()->findChild<QComboBox*>()->setCurrentIndex(0);
  Q_EMIT page<LanguagePage>()->findChild<QComboBox*>()->activated(0);
  settle();
  EXPECT_EQ(language.selection(), std::nullopt);
}

TEST_P(SettingsWindowTest, AMinimisedOrClosedWindowShowsNoProviderPage) {
  settings.select(SettingsPage::translation, ProviderKind::chatGPT);
  openWindow();
  EXPECT_EQ(settings.visibleProvider(), ProviderKind::chatGPT);
  bool closed = false;
  window->onVisibilityChange = [this](bool visible) { settings.windowVisibilityChanged(visible); };
  window->onClose = [&] {
    closed = true;
    settings.markClosed();
  };
  window->showMinimized();
  settle();
  EXPECT_EQ(settings.visibleProvider(), std::nullopt);
  window->showNormal();
  settle();
  EXPECT_EQ(settings.visibleProvider(), ProviderKind::chatGPT);
  window->resize(700, 520);
  window->close();
  settle();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(settings.isVisible());
  EXPECT_EQ(coordinator->visiblePanel(), std::nullopt);

  // The next window opens with the kept frame.
  window.reset();
  settings.open(ProviderKind::chatGPT);
  openWindowKeepingSize();
  EXPECT_EQ(window->size(), QSize(700, 520));
}

TEST_P(SettingsWindowTest, AUsageLinkFromTheServiceOpensOnlyOverHttps) {
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "https://chatgpt.example/usage"}) {
    chatRepository->setDefaultUsage(
        UsageQuery::balance, testing::ScriptedReply<UsageReport>().succeed(UsageReport::externalOnly(url)));
    signInChatGPT();
    settings.select(SettingsPage::translation, ProviderKind::chatGPT);
    if (!window) openWindow();
    coordinator->becameReady(ProviderKind::chatGPT);
    settle();
    QPushButton* link = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
      if (button->isVisible() && button->text() == QString::fromStdString(L10n::string("usage.external")))
        link = button;
    }
    ASSERT_NE(link, nullptr) << url;
    link->click();
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://chatgpt.example/usage"}));
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsWindowTest, ::testing::Values("en", "ar"));

}  // namespace
}  // namespace glossweave
