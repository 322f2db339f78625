// libatspi runs in the accessibility helper, a process of its own: whatever this process does with
// GLib's default main context (Qt's GLib event dispatcher runs it, Qt's GTK theme brings GTK), every
// question is answered. A helper that ends is started again and says so; one that cannot run leaves
// accessibility off with the reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/manual_executor.h"
#include "platform/linux/desktop_suite.h"
#include "platform/linux/editor_questions.h"
#include "platform/linux/linux_desktop.h"
#include "support/required_part.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// GTK, once loaded and started, keeps its connection to the first display for the life of the
// process: the desktop is made once and kept until the process exits, so that the binary passes run
// whole, shuffled or repeated.
class AccessibilityHelperTest : public testing::DesktopSuite<ManualExecutor> {
 protected:
  static void SetUpTestSuite() {
    if (desktop_ != nullptr) return;
    DesktopSuite::SetUpTestSuite();
    std::atexit([] { DesktopSuite::TearDownTestSuite(); });
  }
  static void TearDownTestSuite() {}
};

// Qt's GTK platform theme, loaded for real on the X11 platform (as on a GNOME or Xfce desktop with
// Debian's recommended packages), with Qt's GLib dispatcher running the default context here.
TEST_F(AccessibilityHelperTest, GtkEditorAnswersEveryQuestionWithQtsGtkThemeInTheProcess) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/mousepad"), "mousepad", "mousepad is missing");
  const bool themeInstalled =
      std::filesystem::exists("/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so");
  GLOSSWEAVE_REQUIRE_PART(themeInstalled, "qt6-gtk-platformtheme", "Qt's GTK platform theme is missing");
  const testing::EditorQuestions asked =
      testing::askGtkEditorQuestions(*desktop_, platform().accessibility, testing::InterfaceTheme::gtk);
  EXPECT_TRUE(asked.gtkLoaded) << "Qt did not load its GTK theme";
  EXPECT_TRUE(asked.glibLoop) << "Qt did not choose its GLib dispatcher";
  EXPECT_TRUE(asked.askedAll) << "the editor's text view never had the focus";
  EXPECT_EQ(asked.unanswered, 0) << "of 400 questions";
}

// The helper is killed: calls meanwhile fail rather than wait, a new helper is started and said so,
// and observers made before it deliver again.
TEST_F(AccessibilityHelperTest, AHelperThatEndsIsStartedAgainAndSaysSo) {
  // A desktop of its own: the shared one's helper is left alone (a helper that ends too often is not
  // started again).
  ManualExecutor main;
  auto connected = LinuxDesktop::connect(main);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  LinuxDesktop* backend = connected->get();
  Accessibility& accessibility = backend->platform().accessibility;
  const pid_t first = backend->accessibilityHelperProcess();
  ASSERT_GT(first, 0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const bool restarted = testing::waitUntil(
      [&] {
        const pid_t now = backend->accessibilityHelperProcess();
        return now > 0 && now != first && accessibility.isProcessTrusted();
      },
      10s);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restarted) << said;
  EXPECT_NE(said.find("the accessibility helper ended (signal 9); starting it again"), std::string::npos)
      << said;
  EXPECT_FALSE(backend->accessibilityProblem().has_value());
  // The test application answers through the new helper.
  AXElement application = accessibility.applicationElement(application_->pid());
  EXPECT_TRUE(testing::waitUntil(
      [&] { return accessibility.copyAttribute(application, AXAttribute::focusedUIElement).has_value(); },
      10s));
}

TEST_F(AccessibilityHelperTest, AHelperThatCannotRunLeavesAccessibilityOffWithTheReason) {
  ManualExecutor main;
  ::testing::internal::CaptureStderr();
  auto connected = LinuxDesktop::connect(main, {}, "/nonexistent/glossweave-accessibility");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_EQ((*connected)->accessibilityProblem(), "permission.accessibility_helper");
  Accessibility& accessibility = (*connected)->platform().accessibility;
  EXPECT_FALSE(accessibility.isProcessTrusted());
  EXPECT_EQ(accessibility.offReason(), "permission.accessibility_helper");
  auto answer = accessibility.copyAttribute(accessibility.applicationElement(getpid()), AXAttribute::role);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), AXError::apiDisabled);
  EXPECT_NE(said.find("the accessibility helper could not be started"), std::string::npos) << said;
}

}  // namespace
}  // namespace glossweave
