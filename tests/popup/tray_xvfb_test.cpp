// The tray icon on a real X server with a real tray host: Xvfb, openbox and trayer, started by the
// test and ended by their process ids. Pictures of the tray idle and ready and of the tray menu are
// saved under <build>/popup-pictures. Without the programs the test is skipped, and under CI it fails
// naming the Debian package.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "localization/l10n.h"
#include "popup/status_item_controller.h"
#include "popup/status_item_icon.h"
#include "popup/translation_popup_view.h"
#include "popup/translation_result_view.h"
#include "popup/translator_panel.h"
#include "widgets/qt_executor.h"
#include "widgets/settings_disclosure.h"
#define GLOSSWEAVE_OWN_LSAN_SUPPRESSIONS
#include "popup_test_support.h"
#include "support/required_part.h"
#include "support/test_paths.h"

// Checks the tray icon, its menu and the translator panel by their positions and pixels on a live
// screen. The fixture brings the display up in a fixed order: X server, DISPLAY, window manager
// and tray host, then the QApplication, which must be gone again before the server is stopped.
// Windows dock, appear and repaint only while events are handled, so the tests reach each state
// through waitFor and let drawing settle with pause before they grab the screen. Environment
// changes reach the started programs because spawn hands them environ.
extern char** environ;

// LeakSanitizer looks this hook up by its unmangled name, hence the C linkage. Each line of the
// string hides leaks whose stack passes through a matching library, so leaks in the project's own
// code still count unless such a library is on their stack.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\nleak:libxcb\nleak:libX11\nleak:libQt6XcbQpa\nleak:libdbus\n";
}

namespace glossweave {
namespace {

bool executable(const char* path) {
  return access(path, X_OK) == 0;
}

// Starts a program with its output discarded; `displayFd`, when given, becomes its descriptor 3.
pid_t spawn(const std::vector<std::string>& arguments, int displayFd = -1) {
  // The result is the child's process id, or -1 if it could not be started, a value stop()
  // accepts. The first argument must be a full path, since posix_spawn does not search PATH. The
  // pointers borrow the strings in `arguments`, which outlive the call.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (displayFd >= 0) posix_spawn_file_actions_adddup2(&actions, displayFd, 3);
  pid_t pid = -1;
  // Failure is reported by the return value, not by errno, and may leave pid unspecified, so -1 is
  // put back.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Asks politely first: SIGTERM, then 100 checks 20 ms apart, about two seconds, before SIGKILL.
// Either way waitpid collects the child, so no zombie stays behind. The guard matters because kill
// with -1 would signal every process the user may signal, and with 0 the test's own process group.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs the Qt loop until `done` or the deadline (milliseconds).
bool waitFor(const std::function<bool()>& done, int deadline) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the deadline, so one that already holds succeeds without
  // handling any event. processEvents returns at once when nothing is pending; the short sleep
  // keeps the loop from spinning.
  while (!done()) {
    if (timer.elapsed() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(10000);
  }
  return true;
}

// The condition never holds, so the loop runs for the whole time. Unlike a plain sleep, this lets
// Qt go on answering the X server and painting.
void pause(int milliseconds) {
  waitFor([] { return false; }, milliseconds);
}

// Gives each test its own X server, window manager, tray host and QApplication, so no window or
// tray icon carries over from one test to the next.
class TrayOnXvfbTest : public ::testing::Test {
 public:
  void SetUp() override {
    struct Part {
      const char* program;
      const char* package;
    };
    for (const Part& part : {Part{"/usr/bin/Xvfb", "xvfb"}, Part{"/usr/bin/openbox", "openbox"},
                             Part{"/usr/bin/trayer", "trayer"}}) {
      GLOSSWEAVE_REQUIRE_PART(executable(part.program), part.package,
                              std::string(part.program) + " not found");
    }
    // Set before the first spawn, as a child gets the environment as it is at that moment.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // Xvfb picks a free display and writes its number once it accepts connections.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The write end of the pipe becomes descriptor 3 in the child, the number named after
    // -displayfd.
    xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x300x24", "-nolisten", "tcp"},
                 pipeFds[1]);
    // With the parent's copy closed, Xvfb holds the last write end: if it exits early, read
    // returns 0 and the loop below stops instead of waiting out the poll.
    close(pipeFds[1]);
    ASSERT_GT(xvfb, 0);
    std::string number;
    pollfd readable{pipeFds[0], POLLIN, 0};
    // The number may arrive in pieces, so bytes are gathered until the line feed that ends it.
    // Each wait lasts at most 10 seconds.
    while (number.find('\n') == std::string::npos && poll(&readable, 1, 10000) > 0) {
      char buffer[16];
      const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
      if (count <= 0) break;
      number.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeFds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
    // "99\n" becomes ":99".
    display = ":" + number.substr(0, number.find('\n'));
    // Must precede openbox, trayer and the QApplication, which all find the server through this
    // variable.
    setenv("DISPLAY", display.c_str(), 1);
    openbox = spawn({"/usr/bin/openbox", "--sm-disable"});
    trayer = spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                    "--height", "26", "--widthtype", "pixel", "--width", "120", "--tint", "0x2b2d33",
                    "--transparent", "true", "--alpha", "0"});
    // Qt reads the platform name while the QApplication is constructed, so a later change would
    // have no effect.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps a reference to argc and the argv pointer for its whole life, which goes
    // on after SetUp returns; static storage keeps them valid.
    static int argc = 1;
    static char name[] = "tray_xvfb_test";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<QApplication>(argc, argv);
    QFont font(QStringLiteral("Noto Sans"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    L10n::configure("en", std::vector<std::string>{});
    // trayer was only just started and needs time to claim the tray, so its presence is awaited
    // rather than assumed.
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "no tray host";
  }

  // The application goes first, while its X connection still works; Qt ends the process when the
  // server vanishes under it. GoogleTest also calls this after a failed or skipped SetUp, when
  // application may be null and the ids -1, and both are harmless here.
  void TearDown() override {
    application.reset();
    stop(trayer);
    stop(openbox);
    stop(xvfb);
  }

  // Window 0 stands for the whole screen, so the picture holds the tray, the icon and any open
  // menu together.
  void shoot(const std::string& name) {
    const std::string folder = std::string(GLOSSWEAVE_BINARY_DIR) + "/popup-pictures";
    std::filesystem::create_directories(folder);
    QApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(folder + "/" + name + ".png"));
  }

  testing::TemporaryDirectory runtime;  // private (0700), as a runtime folder must be
  std::string display;
  // -1 means not started, which stop() ignores.
  pid_t xvfb = -1;
  pid_t openbox = -1;
  pid_t trayer = -1;
  std::unique_ptr<QApplication> application;
};

TEST_F(TrayOnXvfbTest, IdleReadyAndMenu) {
  QtExecutor executor;
  int reads = 0;
  StatusItemController::Callbacks callbacks;
  callbacks.onReadSelection = [&](const PopupAnchor&) { ++reads; };
  {
    // The tray host here is tinted dark.
    DesktopSettings desktop = DesktopSettings::system();
    desktop.darkPanel = [] { return true; };
    StatusItemController controller(executor, callbacks, desktop);
    controller.tray().show();
    // The geometry stays empty until the tray host has taken the icon in.
    ASSERT_TRUE(waitFor([&] { return !controller.tray().geometry().isEmpty(); }, 5000))
        << "the icon was not docked";
    pause(300);
    shoot("tray-idle");
    const auto anchor = controller.popupAnchor();
    ASSERT_TRUE(anchor.has_value());
    EXPECT_GT(anchor->buttonFrame.width, 0);
    controller.setAvailability(SelectionAvailability::ready);
    // The frame may change over time, so the test waits for index 12, the last of the 13 the frame
    // sheet below has room for.
    ASSERT_TRUE(waitFor([&] { return controller.shownFrameIndex() == 12; }, 3000));
    pause(300);
    shoot("tray-ready");
    // The menu hangs from the icon, not from the pointer, wherever the pointer is.
    QCursor::setPos(40, 250);
    // Moving the pointer is a request to the server; the click must not come before it has taken
    // effect. The spot is at the lower left, far from the tray at the upper right, so a menu
    // opened at the pointer would fail the checks below.
    ASSERT_TRUE(waitFor([] { return QCursor::pos() == QPoint(40, 250); }, 3000));
    controller.clicked(true);
    ASSERT_TRUE(waitFor([&] { return controller.menu().isVisible(); }, 3000));
    pause(300);
    shoot("tray-menu");
    const QRect icon = controller.tray().geometry();
    const QRect menu = controller.menu().geometry();
    // QRect::bottom() is the last row inside: an icon at row 0 and 26 high ends at 25, so the menu
    // must start at 26.
    EXPECT_EQ(menu.top(), icon.bottom() + 1);
    // Two spans overlap exactly when each begins no later than the other ends. Equal left edges
    // are not required.
    EXPECT_TRUE(menu.left() <= icon.right() && menu.right() >= icon.left())
        << "menu " << menu.left() << ".." << menu.right() << ", icon " << icon.left() << ".." << icon.right();
    controller.menu().hide();
    controller.clicked(false);
    // One read after both clicks shows that clicked(true) opened the menu without reading the
    // selection, and clicked(false) did read it.
    EXPECT_EQ(reads, 1);
  }
}

// Each frame of the icon is drawn for the pixels the tray gives it: the glyph's box spans 18/22 of the
// tray's height (a picture drawn for 20 by 18 and shown unscaled would be smaller and blurred).
TEST_F(TrayOnXvfbTest, EveryFrameIsDrawnAtTheTraysSize) {
  QtExecutor executor;
  DesktopSettings desktop = DesktopSettings::system();
  desktop.darkPanel = [] { return true; };
  StatusItemController controller(executor, {}, desktop);
  controller.tray().show();
  ASSERT_TRUE(waitFor([&] { return !controller.tray().geometry().isEmpty(); }, 5000)) << "not docked";
  pause(300);
  const QRect icon = controller.tray().geometry();
  constexpr int kZoom = 6;
  // Each frame gets a cell of its enlarged width plus a gap of 6: an icon 26 wide needs 26 * 6 + 6
  // = 162 pixels, and 13 cells need 2106.
  QImage sheet((icon.width() * kZoom + 6) * 13, icon.height() * kZoom, QImage::Format_RGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  for (int index = 0; index < kStatusIconFrameCount; ++index) {
    // The frame is put into the tray directly, past the controller's own choice of frame, so that
    // each one can be measured.
    controller.tray().setIcon(controller.frame(index));
    pause(200);
    const QImage shot = QApplication::primaryScreen()
                            ->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height())
                            .toImage();
    // The glyph's pixels are those far from the tray's own colour in the corner.
    const QColor background = shot.pixelColor(0, 0);
    // Starts as a null rectangle, which leaves the other operand unchanged in a union, and grows
    // to the bounding box of the pixels found.
    QRect glyph;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        // The differences of the three channels are added up: 30 in each gives 90 and still counts
        // as background, 31 in each gives 93 and counts as glyph. Faint edge pixels are thus left
        // out.
        if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                std::abs(c.blue() - background.blue()) >
            90)
          glyph |= QRect(x, y, 1, 1);
      }
    }
    // The ink spans the glyph's box but for the arrows' reach (about 16/18 of it).
    const double box = StatusItemIcon::glyphRect(QRectF(QPointF(0, 0), QSizeF(icon.size())), 1).height();
    // With a box of 18/22, a tray icon 26 high gives about 21.3, so the ink must cover at least 20
    // rows; a picture 18 high would fail.
    EXPECT_GE(glyph.height(), box - 2) << "frame " << index << " in a tray of " << icon.height();
    painter.drawImage(
        QRect(index * (icon.width() * kZoom + 6), 0, icon.width() * kZoom, icon.height() * kZoom), shot);
  }
  painter.end();
  sheet.save(
      QString::fromStdString(std::string(GLOSSWEAVE_BINARY_DIR) + "/popup-pictures/tray-icon-frames.png"));
}

// Without a compositing manager (openbox alone) the panel is cut to its rounded outline with a plain
// border, so no corner shows black.
TEST_F(TrayOnXvfbTest, PanelWithoutACompositorIsShaped) {
  // A strong colour unlike black or the panel, so a corner pixel tells at once what shows through
  // it.
  const QColor backdropColour(214, 120, 64);
  QWidget backdrop(nullptr, Qt::FramelessWindowHint);
  QPalette palette = backdrop.palette();
  palette.setColor(QPalette::Window, backdropColour);
  backdrop.setPalette(palette);
  backdrop.setAutoFillBackground(true);
  // Starts below the 26-pixel tray and reaches the bottom of the 300-pixel screen, so the whole
  // panel lies over it.
  backdrop.setGeometry(0, 30, 800, 270);
  backdrop.show();
  // windowHandle() is null until the native window exists, so it is tested first.
  ASSERT_TRUE(waitFor([&] { return backdrop.windowHandle() && backdrop.windowHandle()->isExposed(); }, 3000));

  TranslatorPanel panel;
  auto* content = new QLabel(QStringLiteral("Die Zahlen für das dritte Quartal fehlen noch."));
  content->setContentsMargins(12, 12, 12, 12);
  panel.setContent(content);
  panel.setFrame(Rect{200, 60, 340, 120});
  panel.orderFront();
  ASSERT_TRUE(waitFor([&] { return panel.isExposed(); }, 3000));
  pause(300);
  EXPECT_FALSE(panel.composited());
  // The whole screen is grabbed so that the panel's screen coordinates can index the picture
  // directly.
  const QImage shot = QApplication::primaryScreen()->grabWindow(0).toImage();
  shot.copy(180, 45, 380, 150)
      .save(QString::fromStdString(std::string(GLOSSWEAVE_BINARY_DIR) +
                                   "/popup-pictures/panel-without-compositor.png"));
  const QRect frame = panel.geometry();
  // QRect's corner points are the outermost pixels inside the frame, the very ones the rounded
  // outline must cut away.
  for (const QPoint corner : {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight()}) {
    const QColor pixel = shot.pixelColor(corner);
    // The match is exact, so even a blended edge or a shadow on a corner pixel would fail.
    EXPECT_EQ(pixel.rgb(), backdropColour.rgb())
        << "corner " << corner.x() << "," << corner.y() << " is " << pixel.name().toStdString();
  }

  panel.hide();
}

// The original message above a reply and an error, on the real desktop, in English and Arabic.
TEST_F(TrayOnXvfbTest, PreviewAndErrorPictures) {
  // The fixture, binding and panel are made anew for each language. The panel is declared last and
  // so destroyed first, while what the binding's callbacks refer to still exists.
  for (const char* language : {"en", "ar"}) {
    L10n::configure(language, std::vector<std::string>{});
    testing::ConversationFixture fixture;
    fixture.repository->enqueueTranslation(
        testing::ScriptedTranslation()
            .text("Könnten Sie mir den Bericht bis Freitag schicken? Die Zahlen fehlen noch.")
            .succeed());
    fixture.receive("Could you send me the report by Friday? The numbers are still missing.");
    fixture.executor.runUntilIdle();
    fixture.repository->enqueueTranslation(
        testing::ScriptedTranslation().text("Ja, ich schicke ihn morgen früh.").succeed());
    fixture.conversation->setComposerDraft("Yes, I will send it tomorrow morning.");
    fixture.conversation->translateReply();
    fixture.executor.runUntilIdle();
    // Queued only once the message and the reply have used up their own scripted answers, so it is
    // the displayed message's new translation that fails.
    fixture.repository->enqueueTranslation(testing::ScriptedTranslation().fail(
        ProviderFailure::plain(ProviderFailure::Kind::invalidConfiguration)));
    fixture.conversation->displayedStore().translate();
    fixture.executor.runUntilIdle();
    ASSERT_TRUE(fixture.conversation->displayedStore().errorMessage().has_value());

    bool showsOriginal = true;
    TranslationPopupView::Binding binding;
    binding.conversation = fixture.conversation.get();
    binding.boundConnection = [] { return std::optional<ConnectionPresentation>(); };
    binding.blocked = [] { return false; };
    binding.showsOriginalMessage = [&] { return showsOriginal; };
    binding.setShowsOriginalMessage = [&](bool open) { showsOriginal = open; };
    binding.copied = [] { return false; };
    binding.pendingEditorFocus = [] { return std::nullopt; };
    binding.consumeFocusRequest = [](std::uint64_t) { return false; };
    TranslatorPanel panel;
    panel.setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    auto* view = new TranslationPopupView(binding);
    panel.setContent(view);
    panel.setFrame(Rect{40, 40, 340, double(panel.contentHeight())});
    panel.orderFront();
    ASSERT_TRUE(waitFor([&] { return panel.isExposed(); }, 3000));
    pause(200);
    // Sized a second time because the content's height may differ once the panel has been shown
    // and laid out at its width of 340.
    panel.setFrame(Rect{40, 40, 340, double(panel.contentHeight())});
    pause(300);
    const QRect frame = panel.geometry();
    QApplication::primaryScreen()
        ->grabWindow(0, frame.x() - 10, frame.y() - 10, frame.width() + 20, frame.height() + 20)
        .save(QString::fromStdString(std::string(GLOSSWEAVE_BINARY_DIR) +
                                     "/popup-pictures/xvfb-preview-error-" + language + ".png"));
    EXPECT_FALSE(view->originalPreview()->isHidden());
    panel.hide();
  }
  // The language is set for the whole process, so English is put back for whatever runs next.
  L10n::configure("en", std::vector<std::string>{});
}

}  // namespace
}  // namespace glossweave
