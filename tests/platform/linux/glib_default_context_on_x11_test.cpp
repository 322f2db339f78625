// libatspi runs in the accessibility helper, a process of its own: whatever this process does with
// GLib's default main context (Qt's GLib event dispatcher runs it, Qt's GTK theme brings GTK), every
// question is answered. A helper that ends is started again and says so; one that cannot run leaves
// accessibility off with the reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "platform/linux/desktop_suite.h"
#include "platform/linux/editor_questions.h"
#include "platform/linux/linux_desktop.h"
#include "support/required_part.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// The real helper, beside this test.
std::filesystem::path realHelper() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "glossweave-accessibility";
}

// A stand-in helper: a shell script `name` in `folder` running `body`.
std::filesystem::path standInHelper(const testing::TemporaryDirectory& folder, const std::string& name,
                                    const std::string& body) {
  const std::filesystem::path script = folder.path() / name;
  std::ofstream(script) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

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

// The helper only answers: other applications' input does not wake it. Its wake-ups while 50 keys are
// pressed in another application stay far below one a key.
TEST_F(AccessibilityHelperTest, KeysPressedElsewhereDoNotWakeTheHelper) {
  const pid_t helper = backend_->accessibilityHelperProcess();
  ASSERT_GT(helper, 0);
  auto wakeUps = [&] {
    long long total = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(helper) + "/task")) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoll(line.substr(24));
    }
    return total;
  };
  std::this_thread::sleep_for(500ms);
  const long long before = wakeUps();
  std::vector<std::string> keys = {"xdotool", "key", "--delay", "20"};
  for (int i = 0; i < 50; ++i) keys.push_back("shift");
  auto typing = desktop_->start(keys);
  ASSERT_TRUE(typing.isStarted()) << "xdotool is missing";
  ASSERT_TRUE(typing.waitForExit(30s));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(wakeUps() - before, 25) << "the helper woke for other applications' keys";
}

// The helper is killed: calls meanwhile fail rather than wait, a new helper is started and said so,
// and observers made before it deliver again.
// Elements of the helper that ended are of no use with the new one: none reaches it (the new helper
// numbers its elements from 1 again, so an old number would name another element), none is the same
// as a new one, and the failure meanwhile is said to be the helper's.
TEST_F(AccessibilityHelperTest, AHelperThatEndsIsStartedAgainAndSaysSo) {
  // A desktop of its own: the shared one's helper is left alone (a helper that ends too often is not
  // started again for a while).
  ManualExecutor main;
  auto connected = LinuxDesktop::connect(main);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  LinuxDesktop* backend = connected->get();
  Accessibility& accessibility = backend->platform().accessibility;
  std::atomic<int> restarts = 0;
  accessibility.setOnRestart([&] { ++restarts; });
  ASSERT_TRUE(backend->awaitAccessibility());
  const pid_t first = backend->accessibilityHelperProcess();
  ASSERT_GT(first, 0);
  auto focusedOf = [&](const AXElement& application) -> AXElement {
    auto focused = accessibility.copyAttribute(application, AXAttribute::focusedUIElement);
    return focused && focused->get<AXElement>() ? *focused->get<AXElement>() : nullptr;
  };
  AXElement old = focusedOf(accessibility.applicationElement(application_->pid()));
  ASSERT_TRUE(old) << "the test application has no focused element";
  const auto beforeTheEnd = std::chrono::steady_clock::now();
  EXPECT_EQ(accessibility.passingFault(beforeTheEnd), std::nullopt);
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
  EXPECT_TRUE(testing::waitUntil([&] { return restarts.load() == 1; }, 10s)) << restarts.load();
  // A capture that began before the end is told it was the helper's, and that trying again helps.
  EXPECT_EQ(accessibility.passingFault(beforeTheEnd), "selection.helper_restarted_body");
  EXPECT_EQ(accessibility.passingFault(std::chrono::steady_clock::now()), std::nullopt);
  // The test application answers through the new helper; the old element reaches it for nothing.
  AXElement application = accessibility.applicationElement(application_->pid());
  AXElement now;
  EXPECT_TRUE(testing::waitUntil([&] { return (now = focusedOf(application)) != nullptr; }, 10s));
  EXPECT_FALSE(accessibility.sameElement(old, now));
  EXPECT_TRUE(accessibility.sameElement(now, focusedOf(application)));
  for (AXAttribute attribute : {AXAttribute::role, AXAttribute::value}) {
    auto answer = accessibility.copyAttribute(old, attribute);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), AXError::invalidUIElement);
  }
  EXPECT_EQ(accessibility.performAction(old, AXAction::raise), AXError::invalidUIElement);
  EXPECT_EQ(accessibility.setAttribute(old, AXAttribute::main, AXValue(true)), AXError::invalidUIElement);
  accessibility.setOnRestart({});
}

// A helper that was quiet for a long while and then paused for a moment (a loaded machine) is kept:
// its silence counts from the call it left unanswered, not from the last thing it said. The call
// that ran out meanwhile is said to be the helper's fault, not the application's.
TEST_F(AccessibilityHelperTest, AHelperPausedAfterALongIdleIsKept) {
  ManualExecutor main;
  auto connected = LinuxDesktop::connect(main);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  LinuxDesktop* backend = connected->get();
  Accessibility& accessibility = backend->platform().accessibility;
  ASSERT_TRUE(backend->awaitAccessibility());
  const pid_t helper = backend->accessibilityHelperProcess();
  ASSERT_GT(helper, 0);
  std::this_thread::sleep_for(6s);
  AXElement application = accessibility.applicationElement(application_->pid());
  accessibility.setMessagingTimeout(application, 0.2f);
  const auto asked = std::chrono::steady_clock::now();
  testing::ResumedAtEnd resume{helper};
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  auto answer = accessibility.copyAttribute(application, AXAttribute::role);
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(accessibility.passingFault(asked), "selection.helper_unanswered_body");
  std::this_thread::sleep_until(asked + 2200ms);
  ::kill(helper, SIGCONT);
  EXPECT_TRUE(testing::waitUntil(
      [&] { return accessibility.copyAttribute(application, AXAttribute::role).has_value(); }, 10s));
  EXPECT_EQ(backend->accessibilityHelperProcess(), helper) << "the paused helper was ended";
}

// A helper that keeps ending is started again five times within a minute, then not for a while: the
// reason is said (on standard error once, as why accessibility is off), and no "starting it again"
// is said for a start that does not happen. One that ends each time before it says anything (its
// file damaged: here /bin/false) cannot be mended by starting it again: reinstalling is what is said;
// one killed from outside each time is not damaged, and is said to keep ending.
TEST_F(AccessibilityHelperTest, AHelperThatKeepsEndingIsLeftOffForAWhileAndSaysWhy) {
  const testing::TemporaryDirectory folder;
  const std::filesystem::path real = realHelper();
  ASSERT_TRUE(std::filesystem::exists(real)) << real;
  // The real helper (its parent the program, as it checks), killed two seconds after it started: it
  // has said how it started by then.
  const std::filesystem::path crashing = standInHelper(
      folder, "crashing-helper", "(sleep 2; kill -9 $$) &\nexec '" + real.string() + "' \"$@\"\n");
  // Killed by another program before it says anything: its file ran, and reinstalling mends nothing.
  const std::filesystem::path killed = standInHelper(folder, "killed-helper", "kill -9 $$\n");
  struct Case {
    const char* name;
    std::string program;
    std::string problem;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"ends after it started", crashing.string(), "permission.accessibility_helper_ending", "keeps ending"},
      {"killed from outside before it starts", killed.string(), "permission.accessibility_helper_ending",
       "keeps ending"},
      {"ends before it starts", "/bin/false", "permission.accessibility_helper_missing",
       "each time before it started; reading selections through accessibility is off until it can run: "
       "reinstall Glossweave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor main;
    ::testing::internal::CaptureStderr();
    auto connected = LinuxDesktop::connect(main, {}, c.program);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    Accessibility& accessibility = (*connected)->platform().accessibility;
    const bool leftOff =
        testing::waitUntil([&] { return (*connected)->accessibilityProblem() == c.problem; }, 30s);
    std::this_thread::sleep_for(500ms);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(leftOff) << said;
    auto count = [&](const std::string& what) {
      std::size_t found = 0;
      for (std::size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1)) ++found;
      return found;
    };
    EXPECT_EQ(count("starting it again"), 5u) << said;
    EXPECT_EQ(count(c.said), 1u) << said;
    EXPECT_TRUE(said.rfind(c.said) > said.rfind("starting it again")) << said;
    EXPECT_EQ((*connected)->accessibilityHelperProcess(), 0);
    EXPECT_FALSE(accessibility.isProcessTrusted());
    EXPECT_EQ(accessibility.offReason(), c.problem);
    // Off for a while is not a moment's fault: captures say why accessibility is off.
    EXPECT_EQ(accessibility.passingFault(std::chrono::steady_clock::time_point()), std::nullopt);
  }
}

// A program newer than the helper file beside it (a downgrade, or an upgrade half done): the older
// helper refuses the program's arguments (status 2) before it says anything. One clear message that
// the installation is mixed, and no helper started again.
TEST_F(AccessibilityHelperTest, AnOlderHelperThanTheProgramIsSaidToNeedAReinstallAndNotStartedAgain) {
  const testing::TemporaryDirectory folder;
  const std::filesystem::path older =
      standInHelper(folder, "older-helper", "echo 'usage: glossweave-accessibility FD PARENT' >&2\nexit 2\n");
  ManualExecutor main;
  ::testing::internal::CaptureStderr();
  auto connected = LinuxDesktop::connect(main, {}, older.string());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  const bool mixed = testing::waitUntil(
      [&] { return (*connected)->accessibilityProblem() == "permission.accessibility_helper_mixed"; }, 10s);
  std::this_thread::sleep_for(1s);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mixed) << said;
  EXPECT_NE(said.find("is of an older version than this program"), std::string::npos) << said;
  EXPECT_NE(said.find("reinstall Glossweave"), std::string::npos) << said;
  EXPECT_EQ(said.find("starting it again"), std::string::npos) << said;
  EXPECT_EQ(said.find("keeps ending"), std::string::npos) << said;
  EXPECT_EQ((*connected)->accessibilityHelperProcess(), 0);
  EXPECT_FALSE((*connected)->platform().accessibility.isProcessTrusted());
}

// A helper that never says how it started (hung before its first word): no question of whether
// accessibility is on waits for it (they are asked on the interface thread), a capture meanwhile is
// told that the helper is starting, and it is ended as one that stopped answering, and started
// again. Until the new one says how it started, a failure is the helper's restart.
TEST_F(AccessibilityHelperTest, AHelperThatNeverGreetsHoldsNoQuestionAndIsEnded) {
  const testing::TemporaryDirectory folder;
  const std::filesystem::path silent = standInHelper(folder, "silent-helper", "exec sleep 60\n");
  ManualExecutor main;
  ::testing::internal::CaptureStderr();
  auto connected = LinuxDesktop::connect(main, {}, silent.string());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  Accessibility& accessibility = (*connected)->platform().accessibility;
  const pid_t first = (*connected)->accessibilityHelperProcess();
  EXPECT_GT(first, 0);
  const auto asked = std::chrono::steady_clock::now();
  for (int question = 0; question < 3; ++question) {
    EXPECT_FALSE(accessibility.isProcessTrusted());
    EXPECT_EQ(accessibility.offReason(), std::nullopt);
    EXPECT_EQ(accessibility.passingFault(asked), "selection.helper_starting_body");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the questions waited for the helper";
  // A new helper started in its place (which is said before it starts).
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        const pid_t now = (*connected)->accessibilityHelperProcess();
        return now > 0 && now != first;
      },
      10s))
      << "the helper that never greeted was not ended";
  // A capture made now, while the new helper has not said how it started, is told that the helper is
  // starting again, not that accessibility is off.
  EXPECT_EQ(accessibility.passingFault(std::chrono::steady_clock::now()), "selection.helper_restarted_body");
  connected->reset();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the accessibility helper ended (it stopped answering)"), std::string::npos) << said;
}

// The settings window's question is asked on a worker and may still wait for the helper's first
// word when the program quits: the desktop goes meanwhile, and the question answers, at once, from
// what it shares rather than from the desktop (it read freed memory, and the release program ended
// with SIGSEGV). Once the program ends, a helper that ends (a signal to the whole process group) is
// neither said to have ended nor started again; and Ctrl+C in the program's terminal, which reaches
// the helper too, leaves it running.
TEST_F(AccessibilityHelperTest, TheSettingsQuestionAndTheHelperOutliveNothingAtQuit) {
  const testing::TemporaryDirectory folder;
  const std::filesystem::path silent = standInHelper(folder, "silent-helper", "exec sleep 60\n");
  ManualExecutor main;
  {
    auto connected = LinuxDesktop::connect(main, {}, silent.string());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    std::function<bool()> check = (*connected)->accessibilityCheck();
    std::promise<bool> answered;
    std::thread worker([&] { answered.set_value(check()); });
    std::this_thread::sleep_for(300ms);
    const auto quit = std::chrono::steady_clock::now();
    connected->reset();
    auto answer = answered.get_future();
    EXPECT_EQ(answer.wait_for(2s), std::future_status::ready) << "the question waited on past the quit";
    worker.join();
    EXPECT_FALSE(answer.get());
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 3s);
  }
  {
    const std::filesystem::path real = realHelper();
    ::testing::internal::CaptureStderr();
    auto connected = LinuxDesktop::connect(main, {}, real.string());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    (void)(*connected)->awaitAccessibility();
    const pid_t helper = (*connected)->accessibilityHelperProcess();
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGINT), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ((*connected)->accessibilityHelperProcess(), helper) << "Ctrl+C ended the helper";
    (*connected)->programEnding();
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_TRUE(testing::waitUntil([&] { return (*connected)->accessibilityHelperProcess() == 0; }, 5s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ((*connected)->accessibilityHelperProcess(), 0) << "a helper was started while the program ends";
    connected->reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("the accessibility helper ended"), std::string::npos) << said;
  }
}

// A helper file replaced by an upgrade while the program runs speaks another version: the program
// says so and starts none again, rather than misread it.
TEST_F(AccessibilityHelperTest, AHelperOfAnotherVersionIsNotUsed) {
  const testing::TemporaryDirectory folder;
  const std::filesystem::path real = realHelper();
  ASSERT_TRUE(std::filesystem::exists(real)) << real;
  // The new helper started by an older program (which names no version).
  const std::filesystem::path older =
      standInHelper(folder, "older-program-helper", "exec '" + real.string() + "' \"$1\" \"$2\"\n");
  ManualExecutor main;
  ::testing::internal::CaptureStderr();
  auto connected = LinuxDesktop::connect(main, {}, older.string());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  Accessibility& accessibility = (*connected)->platform().accessibility;
  EXPECT_FALSE((*connected)->awaitAccessibility());
  EXPECT_FALSE(accessibility.isProcessTrusted());
  EXPECT_EQ((*connected)->accessibilityProblem(), "permission.accessibility_helper_version");
  EXPECT_TRUE(testing::waitUntil([&] { return (*connected)->accessibilityHelperProcess() == 0; }, 10s));
  std::this_thread::sleep_for(500ms);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("is of another version"), std::string::npos) << said;
  EXPECT_EQ(said.find("starting it again"), std::string::npos) << said;
}

TEST_F(AccessibilityHelperTest, AHelperThatCannotRunLeavesAccessibilityOffWithTheReason) {
  ManualExecutor main;
  ::testing::internal::CaptureStderr();
  auto connected = LinuxDesktop::connect(main, {}, "/nonexistent/glossweave-accessibility");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_EQ((*connected)->accessibilityProblem(), "permission.accessibility_helper_missing");
  Accessibility& accessibility = (*connected)->platform().accessibility;
  EXPECT_FALSE(accessibility.isProcessTrusted());
  EXPECT_EQ(accessibility.offReason(), "permission.accessibility_helper_missing");
  auto answer = accessibility.copyAttribute(accessibility.applicationElement(getpid()), AXAttribute::role);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), AXError::apiDisabled);
  EXPECT_NE(
      said.find("the accessibility helper could not be started (/nonexistent/glossweave-accessibility: "),
      std::string::npos)
      << said;
  EXPECT_NE(said.find("reinstall Glossweave"), std::string::npos) << said;
}

}  // namespace
}  // namespace glossweave
