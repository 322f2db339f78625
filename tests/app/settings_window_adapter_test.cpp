// The settings subsystem's window behind the delegate's seam: made on show, on the page asked for, with
// the application's shortcuts; closing forgets the page and drops the window; the visible provider and
// the notice line reaches the top of the window. Real Qt, offscreen.

#include "app/settings_window_adapter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/manual_executor.h"
#include "localization/l10n.h"
#include "settings/defaults_notice.h"
#include "settings/settings_window.h"
#include "settings/window/qt_application.h"

namespace glossweave {
namespace {

class SettingsWindowAdapterTest : public ::testing::Test {
 protected:
  SettingsWindowAdapterTest() {
    window.onVisibleProviderChange = [this](std::optional<ProviderKind> kind) {
      visibleProviders.push_back(kind);
    };
  }
  ~SettingsWindowAdapterTest() override { L10n::configure("en", {}); }

  void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  QApplication& application = testing::qtApplication();  // first: the members below need it
  ManualExecutor executor;
  InMemoryUserDefaults defaults;
  AppLanguageStore language{&defaults, [] { return std::vector<std::string>{"en"}; }};
  QAction quit{QStringLiteral("Quit")};
  QtSettingsWindow window{executor,
                          {.defaults = &defaults, .language = &language, .openURL = {}, .actions = [this] {
                             return std::vector<QAction*>{&quit};
                           }}};
  std::vector<std::optional<ProviderKind>> visibleProviders;
};

TEST_F(SettingsWindowAdapterTest, ShowMakesTheWindowOnTheProviderPageAndClosingDropsIt) {
  EXPECT_EQ(window.window(), nullptr);
  EXPECT_FALSE(window.isOpen());

  window.show(ProviderKind::chatGPT, ProviderKind::openRouter, std::nullopt);
  settle();
  SettingsWindow* first = window.window();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(window.isOpen());
  EXPECT_EQ(window.coordinator().page(), SettingsPage::translation);
  EXPECT_EQ(window.coordinator().provider(), ProviderKind::openRouter);
  EXPECT_TRUE(first->actions().contains(&quit)) << "the application's shortcuts are not on the window";
  // The provider page is on screen: only its provider is polled.
  ASSERT_FALSE(visibleProviders.empty());
  EXPECT_EQ(visibleProviders.back(), ProviderKind::openRouter);

  window.close();
  settle();
  EXPECT_EQ(window.window(), nullptr);
  EXPECT_FALSE(window.isOpen());
  EXPECT_FALSE(window.coordinator().isVisible());
  EXPECT_EQ(visibleProviders.back(), std::nullopt);

  // Opened again: a new window.
  window.show(ProviderKind::chatGPT, std::nullopt, std::nullopt);
  settle();
  ASSERT_NE(window.window(), nullptr);
  EXPECT_TRUE(window.isOpen());
  window.destroyWindow();
  EXPECT_EQ(window.window(), nullptr);
}

TEST_F(SettingsWindowAdapterTest, TheNoticeIsALineAtTheTopOfTheWindowInTheInterfaceLanguage) {
  window.show(ProviderKind::chatGPT, std::nullopt, "status.tray_unavailable");
  settle();
  ASSERT_NE(window.window(), nullptr);
  EXPECT_TRUE(window.window()->findChildren<QMessageBox*>().isEmpty()) << "a line, not a second window";
  QLabel* line = window.window()->noticeLine();
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text().toStdString(), L10n::string("status.tray_unavailable"));
  // It sits above the page's title, across the window's detail column.
  EXPECT_LT(line->mapTo(window.window(), QPoint(0, 0)).y(), 48);

  // The window is built again in another language: the line follows.
  language.select("ko");
  settle();
  line = window.window()->noticeLine();
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text().toStdString(), L10n::string("status.tray_unavailable"));
  EXPECT_NE(line->text().toStdString().find("트레이"), std::string::npos) << line->text().toStdString();

  // Opened again without a notice: no line.
  window.show(ProviderKind::chatGPT, std::nullopt, std::nullopt);
  settle();
  EXPECT_FALSE(window.window()->noticeLine()->isVisible());
}

// The accessibility settings could not be opened: the line about it is the permissions page's. It goes
// while the user looks at another page (where it would answer nothing asked there) and is back on
// returning; a problem of the settings file beside it shows on every page.
TEST_F(SettingsWindowAdapterTest, APagesNoticeShowsOnThatPageAlone) {
  using Kind = UserDefaultsProblem::Kind;
  const std::string file = "/home/u/.config/glossweave/defaults.json";
  window.showPage(ProviderKind::chatGPT, SettingsPage::permissions, "permission.settings_unavailable");
  settle();
  QLabel* line = window.window()->noticeLine();
  ASSERT_TRUE(line->isVisible());
  EXPECT_EQ(line->text().toStdString(), L10n::string("permission.settings_unavailable"));
  for (SettingsPage other : {SettingsPage::help, SettingsPage::translation, SettingsPage::language}) {
    window.coordinator().select(other);
    settle();
    EXPECT_FALSE(line->isVisible()) << rawValue(other) << ": " << line->text().toStdString();
  }
  defaults.setProblems({{Kind::writeFailed, file, std::nullopt, EIO}});
  settle();
  const std::string fileProblem = userDefaultsNotice({Kind::writeFailed, file, std::nullopt, EIO}).text();
  ASSERT_TRUE(line->isVisible());
  EXPECT_EQ(line->text().toStdString(), fileProblem);
  window.coordinator().select(SettingsPage::permissions);
  settle();
  EXPECT_NE(line->text().toStdString().find(L10n::string("permission.settings_unavailable")),
            std::string::npos);
  EXPECT_NE(line->text().toStdString().find(fileProblem), std::string::npos);
  // Withdrawn by its key, as the tray's notice is.
  window.withdrawNotice("permission.settings_unavailable");
  settle();
  EXPECT_EQ(line->text().toStdString(), fileProblem);
}

TEST_F(SettingsWindowAdapterTest, TheLineSaysWhatHappenedToTheSettingsFileWhileItLasts) {
  using Kind = UserDefaultsProblem::Kind;
  const std::string file = "/home/u/.config/glossweave/defaults.json";
  defaults.setProblems({{Kind::unreadableKeptAside, file, file + ".unreadable", 0}});
  window.show(ProviderKind::chatGPT, std::nullopt, "status.tray_unavailable");
  settle();
  QLabel* line = window.window()->noticeLine();
  ASSERT_TRUE(line->isVisible());
  const std::string text = line->text().toStdString();
  EXPECT_NE(text.find(L10n::string("status.tray_unavailable")), std::string::npos) << text;
  EXPECT_NE(text.find(file + ".unreadable"), std::string::npos) << "names the file it was kept in: " << text;

  // A write fails while the window is open: the line says so at once, naming the file...
  defaults.setProblems({{Kind::unreadableKeptAside, file, file + ".unreadable", 0},
                        {Kind::writeFailed, file, std::nullopt, ENOSPC}});
  settle();
  EXPECT_NE(line->text().toStdString().find(
                userDefaultsNotice({Kind::writeFailed, file, std::nullopt, ENOSPC}).text()),
            std::string::npos)
      << line->text().toStdString();
  // ...and a later successful write takes that back.
  defaults.setProblems({});
  settle();
  EXPECT_EQ(line->text().toStdString(), L10n::string("status.tray_unavailable"));

  // Each problem has its own words, in every language.
  for (const char* code : {"en", "ko", "ar"}) {
    language.select(code);
    settle();
    std::vector<std::string> lines;
    for (const UserDefaultsProblem& problem :
         {UserDefaultsProblem{Kind::unreadableKeptAside, file, file + ".unreadable", 0},
          UserDefaultsProblem{Kind::tooLargeKeptAside, file, file + ".unreadable", 0},
          UserDefaultsProblem{Kind::permissionDenied, file, std::nullopt, 0},
          UserDefaultsProblem{Kind::unreadableLeftInPlace, file, std::nullopt, 0},
          UserDefaultsProblem{Kind::writeFailed, file, std::nullopt, EIO},
          UserDefaultsProblem{Kind::writeFailed, file, std::nullopt, ENOSPC}}) {
      defaults.setProblems({problem});
      settle();
      const std::string shown = window.window()->noticeLine()->text().toStdString();
      EXPECT_NE(shown.find(problem.keptFile ? problem.keptFile->string() : file), std::string::npos)
          << code << ": " << shown;
      EXPECT_EQ(std::find(lines.begin(), lines.end(), shown), lines.end()) << code << ": " << shown;
      lines.push_back(shown);
    }
  }
}

}  // namespace
}  // namespace glossweave
