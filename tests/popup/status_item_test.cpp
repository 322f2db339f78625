// The tray icon: its drawn frames, the click and menu protocol with anchors, and the readiness it
// shows, on real Qt objects with the animation on a virtual clock. Pictures of the glyph are saved
// under <build>/popup-pictures.

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include "popup/status_item_controller.h"
#include "popup/status_item_icon.h"
#include "popup_test_support.h"
#include "widgets/brand_mark.h"

namespace glossweave {
namespace {

TEST(BrandMarkTest, PlainOutlineUpToAThousandth) {
  testing::popupApplication();
  EXPECT_TRUE(StatusItemIcon::isPlainOutline(0.0005));
  EXPECT_FALSE(StatusItemIcon::isPlainOutline(0.002));
  EXPECT_EQ(StatusItemIcon::image(0.0005, false), StatusItemIcon::image(0, false));
  EXPECT_NE(StatusItemIcon::image(0.002, false), StatusItemIcon::image(0, false));
  // At readiness 1 the bolt is filled with the accent and has no foreground outline: the bolt's
  // centre pixel carries the accent's hue.
  const QImage ready = StatusItemIcon::image(1, true, 8);
  const QColor centre = ready.pixelColor(10 * 8, 9 * 8);
  EXPECT_GT(centre.red(), 200);
  EXPECT_LT(centre.blue(), 120);
  // Without an active painter nothing is drawn and nothing fails.
  QPainter inactive;
  BrandMark::drawStatusIcon(&inactive, QRectF(0, 0, 20, 18), 1, Qt::white, Qt::yellow);
  BrandMark::drawStatusIcon(nullptr, QRectF(0, 0, 20, 18), 1, Qt::white, Qt::yellow);
}

TEST(BrandMarkTest, Pictures) {
  testing::popupApplication();
  // Idle, half way and ready, on a light and on a dark panel, enlarged eight times.
  QImage sheet(3 * 200, 2 * 180, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&sheet);
  painter.fillRect(QRect(0, 0, 600, 180), QColor(236, 238, 242));
  painter.fillRect(QRect(0, 180, 600, 180), QColor(40, 42, 48));
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 3; ++column) {
      const QImage icon = StatusItemIcon::image(column / 2.0, row == 1, 8);
      painter.drawImage(QRectF(column * 200 + 20, row * 180 + 18, 160, 144), icon);
    }
  }
  painter.end();
  EXPECT_TRUE(sheet.save(QString::fromStdString(testing::pictureFolder() + "/status-icon-frames.png")));
}

// The brightest pixel of a frame drawn at a tray's size: its foreground.
int brightestLightness(const QIcon& icon) {
  const QImage image = icon.pixmap(QSize(26, 26)).toImage();
  int brightest = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).alpha() > 200)
        brightest = std::max(brightest, image.pixelColor(x, y).lightness());
  return brightest;
}

// The desktop is followed while the program runs, not read once: animations switched off in the GTK
// settings file make the next change jump, and the icon draws in the colours of the theme of the
// moment (light outline on a dark theme, dark on a light one).
TEST(StatusItemDesktopTest, FollowsReducedMotionAndTheThemeWhileRunning) {
  testing::popupApplication();
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  ASSERT_TRUE(QDir(config.path()).mkpath("gtk-3.0"));
  const QPalette previousPalette = QApplication::palette();
  QPalette light = previousPalette;
  light.setColor(QPalette::Window, QColor(240, 240, 240));
  QApplication::setPalette(light);
  {
    ManualExecutor executor;
    StatusItemController controller(executor, {}, DesktopSettings::system());
    ASSERT_FALSE(controller.iconAnimation().reducedMotion());
    EXPECT_LT(brightestLightness(controller.frame(0)), 128);

    QFile settings(config.path() + "/gtk-3.0/settings.ini");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[Settings]\ngtk-enable-animations=false\n");
    settings.close();
    QElapsedTimer timer;
    timer.start();
    while (!controller.iconAnimation().reducedMotion() && timer.elapsed() < 5000) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(10);
    }
    EXPECT_TRUE(controller.iconAnimation().reducedMotion()) << "the settings file was not followed";
    controller.setAvailability(SelectionAvailability::ready);
    EXPECT_EQ(controller.shownFrameIndex(), 12);

    QPalette dark = previousPalette;
    dark.setColor(QPalette::Window, QColor(30, 31, 35));
    QApplication::setPalette(dark);
    testing::processEvents();
    EXPECT_GT(brightestLightness(controller.frame(0)), 200);
  }
  QApplication::setPalette(previousPalette);
  if (previousConfig.isNull())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", previousConfig);
}

class StatusItemControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::popupApplication();
    testing::useInterfaceLanguage("en");
    desktop.reducedMotion = [this] { return reducedMotion; };
    desktop.reducedTransparency = [] { return false; };
    desktop.screens = [this] { return screens; };
    desktop.pointer = [this] { return pointer; };
    StatusItemController::Callbacks callbacks;
    callbacks.onReadSelection = [this](const PopupAnchor& anchor) {
      events.push_back("read");
      anchors.push_back(anchor);
    };
    callbacks.onMenuOpening = [this] {
      events.push_back(controller->menuAnchor() ? "menu-opening-with-anchor" : "menu-opening");
    };
    callbacks.onReopen = [this](const PopupAnchor& anchor) {
      events.push_back("reopen");
      anchors.push_back(anchor);
    };
    callbacks.onSettings = [this] { events.push_back("settings"); };
    callbacks.onUpdate = [this] { events.push_back("update"); };
    callbacks.onQuit = [this] { events.push_back("quit"); };
    controller =
        std::make_unique<StatusItemController>(executor, callbacks, desktop, [this] { return trayGeometry; });
  }
  void TearDown() override { controller.reset(); }

  ManualExecutor executor;
  DesktopSettings desktop;
  bool reducedMotion = false;
  std::vector<DisplayBounds> screens{{{0, 0, 1440, 900}, {0, 25, 1440, 875}},
                                     {{1440, 0, 1920, 1080}, {1440, 30, 1920, 1050}}};
  Point pointer{1310, 10};
  std::optional<Rect> trayGeometry = Rect{1300, 0, 26, 25};
  std::vector<std::string> events;
  std::vector<PopupAnchor> anchors;
  std::unique_ptr<StatusItemController> controller;
};

TEST_F(StatusItemControllerTest, ReadinessAnimatesThroughTheFrames) {
  EXPECT_EQ(controller->shownFrameIndex(), 0);
  controller->setAvailability(SelectionAvailability::ready);
  const auto generation = controller->iconAnimation().generation();
  controller->setAvailability(SelectionAvailability::ready);  // the same value restarts nothing
  EXPECT_EQ(controller->iconAnimation().generation(), generation);
  EXPECT_EQ(controller->tray().toolTip().toStdString(), L10n::string("status.ready_tooltip"));
  executor.advance(std::chrono::milliseconds(80));
  EXPECT_GT(controller->shownFrameIndex(), 0);
  EXPECT_LT(controller->shownFrameIndex(), 12);
  executor.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(controller->shownFrameIndex(), 12);
  controller->setAvailability(SelectionAvailability::idle);
  executor.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(controller->shownFrameIndex(), 0);
  EXPECT_EQ(controller->frameDescription(0).toStdString(), L10n::string("status.icon_idle"));
  EXPECT_EQ(controller->frameDescription(5).toStdString(), L10n::string("status.icon_ready"));
}

TEST_F(StatusItemControllerTest, ReducedMotionJumps) {
  reducedMotion = true;
  controller->reducedMotionChanged();
  controller->setAvailability(SelectionAvailability::ready);
  EXPECT_EQ(controller->shownFrameIndex(), 12);
  EXPECT_FALSE(executor.hasPendingWork());
}

TEST_F(StatusItemControllerTest, LeftClickReadsWithTheIconsAnchor) {
  controller->clicked(false);
  ASSERT_EQ(events, std::vector<std::string>{"read"});
  EXPECT_EQ(anchors[0], (PopupAnchor{{1300, 0, 26, 25}, {0, 25, 1440, 875}}));
  // The pointer on the other screen: the anchor lies in that screen's strip.
  pointer = {2000, 10};
  controller->clicked(false);
  EXPECT_EQ(anchors[1], (PopupAnchor{{1987, 0, 26, 30}, {1440, 30, 1920, 1050}}));
}

// The tray reports the second of two quick presses as a double click: a click that puts the popup
// away and one that reads a new selection a moment later are both clicks.
TEST_F(StatusItemControllerTest, EveryPressOfAQuickPairIsAClick) {
  Q_EMIT controller->tray().activated(QSystemTrayIcon::Trigger);
  Q_EMIT controller->tray().activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(events, (std::vector<std::string>{"read", "read"}));
}

TEST_F(StatusItemControllerTest, MenuStoresItsAnchorFirstAndReopenUsesIt) {
  controller->chooseMenuEntry(StatusItemMenuAction::reopen);  // before any menu: nothing
  EXPECT_TRUE(events.empty());
  controller->clicked(true);
  controller->menu().hide();
  controller->chooseMenuEntry(StatusItemMenuAction::reopen);
  controller->entry(StatusItemMenuAction::settings)->trigger();
  controller->entry(StatusItemMenuAction::update)->trigger();
  controller->entry(StatusItemMenuAction::quit)->trigger();
  EXPECT_EQ(events,
            (std::vector<std::string>{"menu-opening-with-anchor", "reopen", "settings", "update", "quit"}));
  EXPECT_EQ(anchors[0], (PopupAnchor{{1300, 0, 26, 25}, {0, 25, 1440, 875}}));
  EXPECT_EQ(controller->entry(StatusItemMenuAction::quit)->text().toStdString(),
            L10n::string("menu.quit_app"));
}

// The tray menu hangs from the icon, wherever the pointer is: under it for a panel at the top, above it
// for a panel at the bottom.
TEST(StatusItemMenuTest, OpensUnderOrAboveTheIcon) {
  struct Case {
    const char* name;
    PopupAnchor anchor;
    QPoint expected;
  };
  const QSize menu(180, 120);
  const std::vector<Case> cases = {
      {"top panel", {{1300, 0, 26, 25}, {0, 25, 1440, 875}}, {1300, 25}},
      {"top panel, fractional", {{1300.5, 0, 26, 24.5}, {0, 25, 1440, 875}}, {1300, 24}},
      {"bottom panel", {{1300, 875, 26, 25}, {0, 0, 1440, 875}}, {1300, 755}},
      {"second screen's strip", {{1987, 0, 26, 30}, {1440, 30, 1920, 1050}}, {1987, 30}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StatusItemController::menuPosition(c.anchor, menu), c.expected) << c.name;
}

TEST_F(StatusItemControllerTest, AClickWithoutAnyAnchorIsIgnored) {
  trayGeometry = std::nullopt;
  pointer = {-100, -100};
  controller->clicked(false);
  controller->clicked(true);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(controller->menuAnchor().has_value());
}

TEST_F(StatusItemControllerTest, LanguageChangeRetitlesTheMenu) {
  testing::useInterfaceLanguage("ar");
  controller->refreshLocalizedPresentation();
  EXPECT_EQ(controller->entry(StatusItemMenuAction::settings)->text().toStdString(),
            L10n::string("menu.settings"));
  EXPECT_EQ(controller->tray().toolTip().toStdString(), L10n::string("status.idle_tooltip"));
  testing::useInterfaceLanguage("en");
}

}  // namespace
}  // namespace glossweave
