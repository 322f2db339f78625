#include "settings/settings_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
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
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  }

  void SetUp() override {
    language.select(std::string(GetParam()));
    // As in the program, the application takes the interface language's direction.
    QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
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
  // The program's own mark in the title bar, not a generic window's.
  EXPECT_TRUE(window->testAttribute(Qt::WA_SetWindowIcon));
  EXPECT_FALSE(window->windowIcon().availableSizes().empty());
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
  // The line shown when the accessibility button could open nothing.
  window->setNotice("permission.settings_unavailable");
  render("permissions-settings-unavailable");
  window->setNotice(std::nullopt);
  // Whether a label shows the text of `key`.
  auto says = [&](const char* key) {
    const QString text = QString::fromStdString(L10n::string(key));
    return std::ranges::any_of(window->findChildren<QLabel*>(),
                               [&](QLabel* label) { return label->text() == text; });
  };
  // The page, opened again once the problem is `key`.
  auto showProblem = [&](const char* key) {
    settings.setPermissionProblem(key);
    settings.select(SettingsPage::introduction);
    settings.select(SettingsPage::permissions);
    settle();
  };
  // Accessibility off for the run whatever the switch says: the page says why.
  EXPECT_FALSE(says("permission.accessibility_bus"));
  showProblem("permission.accessibility_bus");
  EXPECT_TRUE(says("permission.accessibility_bus"));
  render("permissions-accessibility-bus");
  // A bus that does not answer yet (a login under load): the page names it.
  showProblem("permission.accessibility_bus_waiting");
  EXPECT_TRUE(says("permission.accessibility_bus_waiting"));
  render("permissions-accessibility-bus-waiting");
  // A bus that did not answer as the program started keeps its own windows off it for the run: the
  // page says so, where a screen-reader user looks.
  EXPECT_NE(L10n::string("permission.own_windows_off_bus"), "permission.own_windows_off_bus");
  showProblem("permission.own_windows_off_bus");
  EXPECT_TRUE(says("permission.own_windows_off_bus"));
  render("permissions-own-windows-off-bus");
  // Off because of the helper while the desktop's switch is on: the page says so, and does not send
  // the user to the switch (no guide, no settings button).
  settings.setPermissionProblemSource(
      [] { return std::optional<std::string>("permission.accessibility_helper_ending"); },
      [] { return true; });
  settings.refreshPermission();
  settle();
  const QString ending = QString::fromStdString(L10n::string("permission.accessibility_helper_ending"));
  auto shows = [&](const QString& text) {
    for (QLabel* label : window->findChildren<QLabel*>())
      if (label->text() == text && label->isVisible()) return true;
    for (QPushButton* button : window->findChildren<QPushButton*>())
      if (button->text() == text && button->isVisible()) return true;
    return false;
  };
  EXPECT_TRUE(shows(ending));
  EXPECT_FALSE(shows(QString::fromStdString(L10n::string("permission.open_settings"))));
  EXPECT_EQ(window->findChildren<SettingsDisclosure*>().size(), 0u);
  // The switch is on: accessibility is unavailable, not off.
  auto stateSays = [&](const char* key) {
    const QString state = QString::fromStdString(L10n::string(key));
    return std::ranges::any_of(window->findChildren<QLabel*>(), [&](QLabel* label) {
      return label->isVisible() && label->text().contains(state) && label->text().size() <= state.size() + 6;
    });
  };
  EXPECT_TRUE(stateSays("permission.unavailable"));
  EXPECT_FALSE(stateSays("permission.required"));
  render("permissions-helper-ending");
  // The same problem with the switch off: the switch is offered as well.
  settings.setPermissionProblemSource(
      [] { return std::optional<std::string>("permission.accessibility_helper_ending"); },
      [] { return false; });
  settings.refreshPermission();
  settle();
  EXPECT_TRUE(shows(ending));
  EXPECT_TRUE(shows(QString::fromStdString(L10n::string("permission.open_settings"))));
  EXPECT_TRUE(stateSays("permission.required"));
  settings.setPermissionProblemSource({});
  settings.setPermissionProblem(std::nullopt);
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

// The picker changes the language as a user does, through the real combo box's list, several times in a
// row: the combo box is never deleted while it still reports the change, and every text follows.
TEST_P(SettingsWindowTest, TheLanguagePickerChangesTheLanguageAgainAndAgain) {
  openWindow();
  settings.select(SettingsPage::language);
  settle();
  QWidget* languagePage = window->currentPage();
  ASSERT_NE(page<LanguagePage>(), nullptr);
  window->activateWindow();
  // Down to the last language, then up to "System", each a change of the interface language.
  const int count = page<LanguagePage>()->findChild<QComboBox*>()->count();
  ASSERT_GE(count, 4);  // System and three languages
  std::vector<Qt::Key> keys(static_cast<std::size_t>(count), Qt::Key_Down);
  keys.insert(keys.end(), static_cast<std::size_t>(count), Qt::Key_Up);
  for (Qt::Key key : keys) {
    QComboBox* picker = page<LanguagePage>()->findChild<QComboBox*>();
    ASSERT_NE(picker, nullptr);
    picker->setFocus();
    // The list opens; the next or previous entry is chosen in it.
    picker->showPopup();
    settle();
    ASSERT_TRUE(picker->view()->isVisible());
    QTest::keyClick(picker->view(), key);
    QTest::keyClick(picker->view(), Qt::Key_Return);
    settle();
    picker = page<LanguagePage>()->findChild<QComboBox*>();
    ASSERT_NE(picker, nullptr);
    const QString chosen = picker->currentData().toString();
    EXPECT_EQ(language.selection().value_or("system"), chosen.toStdString());
    const bool rightToLeft = L10n::isRightToLeft();
    EXPECT_EQ(window->layoutDirection(), rightToLeft ? Qt::RightToLeft : Qt::LeftToRight)
        << chosen.toStdString();
    QPushButton* languageButton = window->findChild<QPushButton*>(QStringLiteral("language"));
    ASSERT_NE(languageButton, nullptr);
    EXPECT_EQ(languageButton->accessibleName().toStdString(), L10n::string("settings.language"));
  }
  EXPECT_EQ(language.selection(), std::nullopt);
  EXPECT_EQ(window->currentPage(), languagePage) << "the page is drawn again, not replaced";
}

// A change of the interface language (here from the system's locale, while the user works on a page)
// draws every text again and keeps what the user has under way: a half-typed key with its entry open,
// open sections, a guide's step.
TEST_P(SettingsWindowTest, ALanguageChangeKeepsWhatTheUserHasUnderWay) {
  const std::string other = std::string(GetParam()) == "ar" ? "ko" : "ar";
  store->connection(ProviderKind::openRouter).setPhase(ProviderConnectionPhase::disconnected);
  settings.select(SettingsPage::translation, ProviderKind::openRouter);
  openWindow();
  ProviderPage* provider = page<ProviderPage>();
  ASSERT_NE(provider, nullptr);
  provider->setShowsKeyEntry(true);
  settle();
  provider->keyField()->setFocus();
  QTest::keyClicks(provider->keyField(), "sk-or-v1-half");
  language.select(other);
  settle();
  EXPECT_EQ(page<ProviderPage>(), provider);
  EXPECT_EQ(provider->keyDraft().text(), "sk-or-v1-half");
  EXPECT_TRUE(provider->keyField()->isVisible()) << "the key entry stays open";
  EXPECT_EQ(provider->keyField()->accessibleName().toStdString(), L10n::string("connection.api_key"));
  render("translation-key-kept-after-language-change");
  language.select(std::string(GetParam()));
  settle();

  settings.select(SettingsPage::introduction);
  settle();
  auto* introduction = page<IntroductionPage>();
  ASSERT_NE(introduction, nullptr);
  // The last section (contact) opened by a click on its title.
  const QList<SettingsDisclosure*> sections = introduction->findChildren<SettingsDisclosure*>();
  ASSERT_EQ(sections.size(), 5);
  QTest::mouseClick(sections.back()->header(), Qt::LeftButton);
  settle();
  ASSERT_EQ(introduction->expandedQuestions().size(), 2u);
  language.select(other);
  settle();
  EXPECT_EQ(page<IntroductionPage>(), introduction);
  EXPECT_EQ(introduction->expandedQuestions().size(), 2u);
  language.select(std::string(GetParam()));
  settle();

  settings.select(SettingsPage::help);
  settle();
  auto* help = page<HelpPage>();
  ASSERT_NE(help, nullptr);
  help->showStep(2);
  settle();
  language.select(other);
  settle();
  EXPECT_EQ(page<HelpPage>(), help);
  EXPECT_EQ(help->step(), 2);
  language.select(std::string(GetParam()));
  settle();

  settings.select(SettingsPage::permissions);
  settle();
  auto* guide = window->findChild<PermissionGuide*>();
  ASSERT_NE(guide, nullptr);
  guide->setStep(PermissionGuideStep::addMissing);
  language.select(other);
  settle();
  EXPECT_EQ(window->findChild<PermissionGuide*>(), guide);
  EXPECT_EQ(guide->step(), PermissionGuideStep::addMissing);
}

// A picture's enlargement that is open while the interface language changes (from the system's locale:
// the language page's picker lies on another page, which the sheet's page gives way to) takes the new
// language's texts and writing direction: the help page's sheet and the permission guide's.
TEST_P(SettingsWindowTest, AnOpenEnlargementFollowsALanguageChange) {
  const std::string own = GetParam();
  const std::string other = own == "ar" ? "en" : "ar";
  const auto texts = [](QWidget* sheet) {
    std::vector<std::string> found;
    for (QLabel* label : sheet->findChildren<QLabel*>()) found.push_back(label->text().toStdString());
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>()) {
      found.push_back(button->text().toStdString());
      found.push_back(button->accessibleName().toStdString());
    }
    return found;
  };
  const auto shows = [](const std::vector<std::string>& found, const std::string& text) {
    return std::ranges::any_of(found,
                               [&](const std::string& each) { return each.find(text) != std::string::npos; });
  };
  const auto direction = [] { return L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight; };
  // The close button keeps answering Escape.
  const auto closesOnEscape = [](QWidget* sheet) {
    for (QPushButton* button : sheet->findChildren<QPushButton*>())
      if (button->text().toStdString() == L10n::string("common.close"))
        return button->shortcut() == QKeySequence(Qt::Key_Escape);
    return false;
  };
  const auto save = [](QWidget* sheet, const std::string& name) {
    const std::string file = (picturesFolder() / (name + "-language-change.png")).string();
    ASSERT_TRUE(sheet->grab().toImage().save(QString::fromStdString(file))) << file;
  };
  openWindow();

  settings.select(SettingsPage::help);
  settle();
  auto* help = page<HelpPage>();
  ASSERT_NE(help, nullptr);
  help->showStep(1);
  settle();
  help->showEnlargement();
  settle();
  QDialog* sheet = help->sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->layoutDirection(), direction());
  save(sheet, own + "-help-sheet");
  language.select(other);
  settle();
  ASSERT_EQ(help->sheet(), sheet) << "the sheet stays open";
  EXPECT_EQ(help->step(), 1);
  EXPECT_EQ(sheet->layoutDirection(), direction()) << other;
  std::vector<std::string> found = texts(sheet);
  for (const char* key :
       {"settings.help", "help.tab.translate", "common.close", "help.step.click", "help.next_step"})
    EXPECT_TRUE(shows(found, L10n::string(key))) << other << ": " << key;
  EXPECT_TRUE(closesOnEscape(sheet)) << other;
  save(sheet, own + "-help-sheet-after-" + other);
  sheet->reject();
  language.select(own);
  settle();

  settings.select(SettingsPage::permissions);
  settle();
  auto* guide = window->findChild<PermissionGuide*>();
  ASSERT_NE(guide, nullptr);
  guide->setStep(PermissionGuideStep::addMissing);
  guide->showEnlargement();
  settle();
  QDialog* enlargement = guide->enlargement();
  ASSERT_NE(enlargement, nullptr);
  EXPECT_EQ(enlargement->layoutDirection(), direction());
  save(enlargement, own + "-guide-sheet");
  language.select(other);
  settle();
  ASSERT_EQ(guide->enlargement(), enlargement) << "the enlargement stays open";
  EXPECT_EQ(enlargement->layoutDirection(), direction()) << other;
  EXPECT_EQ(enlargement->windowTitle().toStdString(), L10n::string("permission.guide_title"));
  found = texts(enlargement);
  for (const char* key : {"permission.guide_title", "common.close"})
    EXPECT_TRUE(shows(found, L10n::string(key))) << other << ": " << key;
  EXPECT_TRUE(shows(found, caption(PermissionGuideStep::addMissing))) << other;
  EXPECT_TRUE(closesOnEscape(enlargement)) << other;
  save(enlargement, own + "-guide-sheet-after-" + other);
  enlargement->reject();
  language.select(own);
  settle();
}

// On the first display of the translation page nothing but the tabs lies over the tab bar: the key
// field and the model pop-up the page keeps are inside its content or hidden.
TEST_P(SettingsWindowTest, OnItsFirstDisplayTheTranslationPageShowsOnlyTheTabsOverTheTabBar) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    if (connected) signInChatGPT();
    settings.select(SettingsPage::translation, ProviderKind::chatGPT);
    openWindow();
    ProviderPage* provider = page<ProviderPage>();
    ASSERT_NE(provider, nullptr);
    QTabBar* tabs = provider->findChild<QTabBar*>(QStringLiteral("Glossweave.ProviderTabs"));
    ASSERT_NE(tabs, nullptr);
    const QRect tabArea(tabs->mapTo(window.get(), QPoint(0, 0)), tabs->size());
    for (QWidget* kept : std::initializer_list<QWidget*>{provider->keyField(), provider->modelBox()}) {
      ASSERT_NE(kept, nullptr);
      if (!kept->isVisible()) continue;
      const QRect area(kept->mapTo(window.get(), QPoint(0, 0)), kept->size());
      EXPECT_FALSE(area.intersects(tabArea)) << kept->metaObject()->className();
    }
    render(connected ? "translation-first-display-connected" : "translation-first-display");
    window.reset();
  }
}

// The package-managed program has no running updater: the page shows the version and says that the
// package manager updates Glossweave, without switches or a button that could never be used.
TEST_P(SettingsWindowTest, TheUpdatesPageOfThePackageManagedProgramHasNoDeadControls) {
  auto updater = AppUpdater::packageManaged(
      executor, [] { return false; }, nullptr);
  updater->start();
  settings.select(SettingsPage::updates);
  openWindow(updater.get());
  ASSERT_NE(page<UpdatesPage>(), nullptr);
  EXPECT_TRUE(page<UpdatesPage>()->findChildren<QCheckBox*>().isEmpty());
  EXPECT_TRUE(page<UpdatesPage>()->findChildren<QPushButton*>().isEmpty());
  bool saysWhoUpdates = false;
  for (QLabel* label : page<UpdatesPage>()->findChildren<QLabel*>())
    saysWhoUpdates |=
        label->text().toStdString() == L10n::string("updates.direct.unconfigured_note", "Updates");
  EXPECT_TRUE(saysWhoUpdates);
  render("updates-package-managed");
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
