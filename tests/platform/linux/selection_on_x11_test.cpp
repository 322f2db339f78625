// The selection subsystem end to end on a real X server: availability, capture by Ctrl+C with the
// user's clipboard put back, the refusal of a password field, activity and termination.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/capture_suite.h"
#include "platform/linux/linux_desktop.h"
#include "selection/accessibility_selection_monitor.h"
#include "selection/application_activity_monitor.h"
#include "selection/copy_selection_reader.h"
#include "support/process_descriptors.h"
#include "support/required_part.h"
#include "support/slow_editor.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::DesktopProcess;
using testing::X11TestDesktop;

using SelectionOnX11Test = testing::CaptureSuite;

TEST_F(SelectionOnX11Test, AvailabilityFollowsTheSelection) {
  ask("text line " + testing::hexEncoded("Availability on X11"));
  ask("focus line");
  ask("select line 0 0");
  std::unique_ptr<AccessibilitySelectionMonitor> monitor;
  std::unique_ptr<ApplicationActivityMonitor> activity;
  std::mutex mutex;
  std::vector<SelectionAvailability> changes;
  onMain([&] {
    monitor = AccessibilitySelectionMonitor::system(platform().accessibility, *main_);
    monitor->onChange = [&](SelectionAvailability availability) {
      std::lock_guard lock(mutex);
      changes.push_back(availability);
    };
    activity = std::make_unique<ApplicationActivityMonitor>(platform().workspace, *main_);
    monitor->observe(activity->currentActivity());
  });
  auto last = [&] {
    std::lock_guard lock(mutex);
    return changes.empty() ? std::optional<SelectionAvailability>() : changes.back();
  };

  ask("select line 0 12");
  EXPECT_TRUE(testing::waitUntil([&] { return last() == SelectionAvailability::ready; }));
  const bool hasTarget = onMain([&] { return monitor->target().has_value(); });
  EXPECT_TRUE(hasTarget);
  ask("select line 3 0");
  EXPECT_TRUE(testing::waitUntil([&] { return last() == SelectionAvailability::idle; }));

  onMain([&] {
    monitor->stop();
    monitor.reset();
    activity.reset();
  });
}

// Programs whose selection the accessible tree does not show (a Tk text, off the accessibility bus; a
// terminal): the selection they take as PRIMARY shows it, and another program taking PRIMARY withdraws it.
// What a Tk text offers is followed: a click that clears its selection puts the light out, a word
// double-clicked while it still owns PRIMARY lights it again, and a selection it made before it came to
// the front lights once it is active. A line dragged over in the terminal lights too.
TEST_F(SelectionOnX11Test, AvailabilityFollowsTheSelectionOfProgramsOffTheAccessibleTree) {
  testing::SlowEditor tk(*desktop_, testing::SlowEditor::Toolkit::tk, 100ms);
  GLOSSWEAVE_REQUIRE_PART(tk.ready(), "tk", "wish did not start: " + desktop_->programsLog());
  DesktopProcess terminal =
      desktop_->start({"xterm", "-T", "glossweave-terminal", "-geometry", "60x8+700+40", "-e", "/bin/bash",
                       "-c", "echo selectable words here; sleep 600"});
  GLOSSWEAVE_REQUIRE_PART(terminal.isStarted(), "xterm", "xterm could not be started");
  testing::TemporaryDirectory folder;
  std::ofstream(folder.path() / "elsewhere") << "selected elsewhere";
  struct Case {
    std::string window;
    std::int32_t pid;
    int x, y;
  };
  const std::vector<Case> cases = {{"glossweave-tk", tk.pid(), 20, 10},
                                   {"glossweave-terminal", terminal.pid(), 24, 8}};
  std::unique_ptr<AccessibilitySelectionMonitor> monitor;
  std::unique_ptr<ApplicationActivityMonitor> activity;
  auto availability = [&] { return onMain([&] { return monitor->availability(); }); };
  // Brings the program to the front, as the program sees it (a Tk window names no process; the X
  // server knows it), and observes it.
  auto bringToFront = [&](std::int32_t pid) {
    onMain([&] { platform().workspace.activate(platform().workspace.runningApplication(pid)); });
    const bool front = testing::waitUntil([&] {
      return onMain([&] {
        auto application = platform().workspace.frontmostApplication();
        return application && application->processIdentifier() == pid;
      });
    });
    onMain([&] { monitor->observe(activity->currentActivity()); });
    return front;
  };
  auto pointer = [&](const std::string& window, std::vector<std::string> steps) {
    std::vector<std::string> command{"xdotool", "search", "--sync", "--name", "^" + window + "$"};
    command.insert(command.end(), steps.begin(), steps.end());
    return desktop_->start(command).waitForExit(10s);
  };
  auto clickIn = [&](const std::string& window, int x, int y, int clicks) {
    return pointer(window, {"mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "click",
                            "--repeat", std::to_string(clicks), "--delay", "120", "1"});
  };
  onMain([&] {
    monitor = AccessibilitySelectionMonitor::system(platform().accessibility, *main_, &platform().pasteboard,
                                                    &platform().input, &platform().workspace);
    activity = std::make_unique<ApplicationActivityMonitor>(platform().workspace, *main_);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    // Another program holds PRIMARY, then the program comes to the front and is observed.
    DesktopProcess elsewhere = desktop_->start(
        {"xclip", "-quiet", "-selection", "primary", "-i", (folder.path() / "elsewhere").string()});
    ASSERT_TRUE(testing::waitUntil([&] {
      return platform().pasteboard.selectionOwnerProcessIdentifier() ==
             std::optional<std::int32_t>(elsewhere.pid());
    }));
    ASSERT_TRUE(bringToFront(c.pid)) << desktop_->programsLog();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(availability(), SelectionAvailability::idle);

    // A double click selects a word: the program takes PRIMARY.
    ASSERT_TRUE(clickIn(c.window, c.x, c.y, 2));
    EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::ready; }))
        << "PRIMARY's owner: " << platform().pasteboard.selectionOwnerProcessIdentifier().value_or(0);
    EXPECT_TRUE(
        onMain([&] { return monitor->target() && monitor->target()->source.processIdentifier == c.pid; }));
    if (c.window == "glossweave-tk") {
      // A click clears the selection: Tk keeps owning PRIMARY and offers no text there. A word
      // double-clicked again while it owns PRIMARY takes nothing new.
      ASSERT_TRUE(clickIn(c.window, 200, 60, 1));
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::idle; }, 3s))
          << "a cleared selection kept the light";
      ASSERT_TRUE(clickIn(c.window, c.x, c.y, 2));
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::ready; }, 3s))
          << "a new selection while Tk owns PRIMARY did not light";

      // Away to the terminal (which takes nothing) and back: the selection Tk made before it came to
      // the front lights once it is active, and is followed from then on.
      ASSERT_TRUE(bringToFront(terminal.pid()));
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::idle; }, 3s));
      ASSERT_TRUE(bringToFront(c.pid));
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::ready; }, 3s))
          << "a selection made before Tk came to the front did not light";
      ASSERT_TRUE(clickIn(c.window, 200, 60, 1));
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::idle; }, 3s))
          << "a cleared selection kept the light";
      // Away and back with nothing selected, and a word double-clicked then.
      ASSERT_TRUE(bringToFront(terminal.pid()));
      ASSERT_TRUE(bringToFront(c.pid));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(availability(), SelectionAvailability::idle);
      ASSERT_TRUE(clickIn(c.window, c.x, c.y, 2));
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::ready; }, 3s))
          << "a new selection after a switch back did not light";
    } else {
      // A line dragged over, as a hand selects: pressed, moved, released.
      DesktopProcess clear = desktop_->start(
          {"xclip", "-quiet", "-selection", "primary", "-i", (folder.path() / "elsewhere").string()});
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::idle; }));
      ASSERT_TRUE(
          pointer(c.window, {"mousemove", "--window", "%1", "2", "8", "mousedown", "1", "sleep", "0.2",
                             "mousemove", "--window", "%1", "120", "8", "sleep", "0.2", "mouseup", "1"}));
      EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::ready; }, 3s))
          << "a dragged-over line did not light";
      clear.stop();
    }

    DesktopProcess again = desktop_->start(
        {"xclip", "-quiet", "-selection", "primary", "-i", (folder.path() / "elsewhere").string()});
    EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::idle; }));
    again.stop();
    elsewhere.stop();
  }
  onMain([&] {
    monitor->stop();
    monitor.reset();
    activity.reset();
  });
  terminal.stop();
}

// A page in Chromium: its selection shows in the focused document, while the events of a selection
// made or cleared name the paragraph it lies in. A word double-clicked lights the icon, a click that
// clears it puts it out, and another word lights it again.
TEST_F(SelectionOnX11Test, AvailabilityFollowsASelectionInAPage) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/chromium"), "chromium", "chromium is missing");
  testing::TemporaryDirectory folder;
  std::ofstream(folder.path() / "page.html")
      << "<html><head><title>glossweave-page</title><style>"
         "p{position:absolute;left:20px;margin:0;font-size:28px;line-height:80px}"
         "#first{top:60px}#second{top:200px}</style></head><body>"
         "<p id=first>First paragraph of selectable words here.</p>"
         "<p id=second>Second paragraph with more words to select.</p></body></html>";
  // Chromium keeps folders of its own in the temporary folder and may leave them behind: one inside
  // the test's folder goes with it.
  std::filesystem::create_directories(folder.path() / "tmp");
  DesktopProcess browser = desktop_->startGroup(
      {"/usr/bin/chromium", "--no-sandbox", "--password-store=basic", "--no-first-run",
       "--force-renderer-accessibility", "--disable-gpu", "--window-position=0,0", "--window-size=900,600",
       "--user-data-dir=" + (folder.path() / "profile").string(),
       "--app=file://" + (folder.path() / "page.html").string()},
      {"TMPDIR=" + (folder.path() / "tmp").string()});
  GLOSSWEAVE_REQUIRE_PART(browser.isStarted(), "chromium", "chromium could not be started");
  auto pointer = [&](std::vector<std::string> steps) {
    std::vector<std::string> command{"xdotool",       "search", "--sync",
                                     "--onlyvisible", "--name", "^glossweave-page$"};
    command.insert(command.end(), steps.begin(), steps.end());
    return desktop_->start(command).waitForExit(30s);
  };
  ASSERT_TRUE(pointer({"windowactivate", "--sync"})) << desktop_->programsLog();
  std::int32_t pid = 0;
  ASSERT_TRUE(testing::waitUntil([&] {
    return onMain([&] {
      auto front = platform().workspace.frontmostApplication();
      pid = front ? front->processIdentifier() : 0;
      return pid > 0 && pid != getpid();
    });
  })) << desktop_->programsLog();
  std::unique_ptr<AccessibilitySelectionMonitor> monitor;
  std::unique_ptr<ApplicationActivityMonitor> activity;
  onMain([&] {
    monitor = AccessibilitySelectionMonitor::system(platform().accessibility, *main_, &platform().pasteboard,
                                                    &platform().input, &platform().workspace);
    activity = std::make_unique<ApplicationActivityMonitor>(platform().workspace, *main_);
    monitor->observe(activity->currentActivity());
  });
  auto availability = [&] { return onMain([&] { return monitor->availability(); }); };
  auto clickIn = [&](int x, int y, int clicks) {
    return pointer({"mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "click", "--repeat",
                    std::to_string(clicks), "--delay", "120", "1"});
  };
  // A word of each paragraph (tall lines, so that a bar Chromium shows above the page moves them less
  // than their height), and empty space below them.
  // Bounds for a loaded machine: a browser under load first tells of its page's selection seconds
  // late (seen past 10 s with every core busy); what is checked is that it lights and goes out.
  ASSERT_TRUE(clickIn(60, 120, 2));
  EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::ready; }, 30s))
      << "a word double-clicked in the page did not light";
  ASSERT_TRUE(clickIn(400, 500, 1));
  EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::idle; }, 10s))
      << "a cleared selection in the page kept the light";
  ASSERT_TRUE(clickIn(60, 260, 2));
  EXPECT_TRUE(testing::waitUntil([&] { return availability() == SelectionAvailability::ready; }, 10s))
      << "another word double-clicked did not light";
  onMain([&] {
    monitor->stop();
    monitor.reset();
    activity.reset();
  });
  browser.stop();
}

TEST_F(SelectionOnX11Test, CaptureReturnsTheTextAndPutsTheClipboardBack) {
  // Another client's clipboard: text and a binary type.
  const auto before = platform().pasteboard.changeCount();
  ask("clipboard-set small");
  ASSERT_TRUE(testing::waitUntil([&] { return platform().pasteboard.changeCount() != before; }));

  const std::string text = "Grüße, мир ✓ — selected";
  ask("text line " + testing::hexEncoded(text));
  ask("focus line");
  ask("select line 0 12");
  auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
  auto outcome = capture(*reader, SelectionTarget::make(source(app().pid())));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->result.isSelected()) << static_cast<int>(outcome->result.issue()->kind());
  EXPECT_EQ(*outcome->result.text(), "Grüße, мир ✓");
  EXPECT_EQ(outcome->textKind, SelectionTextKind::editable);

  // The clipboard holds the earlier content again, byte for byte, served by this process.
  const std::string answer = app().ask("clipboard-digest", 10s).value_or("");
  const std::string image = testing::testApplicationPattern(8192, 3);
  EXPECT_NE(answer.find("image/png=" + std::to_string(image.size()) + ":" +
                        std::to_string(testing::testApplicationDigest(image))),
            std::string::npos)
      << answer;
  EXPECT_EQ(app().ask("clipboard-text"), testing::hexEncoded("Grüße aus dem Test ✓"));
  EXPECT_EQ(platform().pasteboard.ownerProcessIdentifier().value_or(0), getpid());
  EXPECT_TRUE(
      testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 5s));
  onMain([&] { reader.reset(); });
}

TEST_F(SelectionOnX11Test, FieldDeafToTheKeystrokeIsCopiedThroughTheMenuItem) {
  const auto menuCopies = std::stoi(app().ask("menu-copies").value_or("-1"));
  ask("text menuonly " + testing::hexEncoded("Nur über das Menü"));
  ask("focus menuonly");
  ask("select menuonly 0 8");
  auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
  auto outcome = capture(*reader, SelectionTarget::make(source(app().pid())));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->result.isSelected()) << static_cast<int>(outcome->result.issue()->kind());
  EXPECT_EQ(*outcome->result.text(), "Nur über");
  EXPECT_EQ(app().ask("menu-copies"), std::to_string(menuCopies + 1));
  // The keystroke, asked for as well, may still bring a copy: watched for the bounded wait.
  EXPECT_TRUE(
      testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
  onMain([&] { reader.reset(); });
}

TEST_F(SelectionOnX11Test, PasswordFieldIsRefusedWithoutAKeystroke) {
  const std::string menuCopies = app().ask("menu-copies").value_or("");
  ask("text password " + testing::hexEncoded("secret"));
  ask("focus password");
  ask("select password 0 6");
  std::atomic<int> keys{0};
  auto monitor = onMain([&] {
    return platform().input.addGlobalMonitor(inputEventMask(InputEventType::keyDown),
                                             [&](const InputEvent&) { ++keys; });
  });
  const auto count = platform().pasteboard.changeCount();
  auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
  auto outcome = capture(*reader, SelectionTarget::make(source(app().pid())));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->result.isSelected());
  EXPECT_EQ(outcome->result.issue()->kind(), SelectionIssue::Kind::protectedContent);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keys.load(), 0);
  EXPECT_EQ(platform().pasteboard.changeCount(), count);
  EXPECT_EQ(app().ask("menu-copies"), menuCopies);
  onMain([&] {
    monitor.reset();
    reader.reset();
  });
}

TEST_F(SelectionOnX11Test, SwitchingAndTerminationAreNoticed) {
  std::unique_ptr<ApplicationActivityMonitor> activity;
  std::mutex mutex;
  std::vector<ApplicationActivitySnapshot> snapshots;
  std::vector<SourceApplicationID> terminated;
  onMain([&] {
    activity = std::make_unique<ApplicationActivityMonitor>(platform().workspace, *main_);
    activity->onActivity = [&](ApplicationActivitySnapshot snapshot) {
      std::lock_guard lock(mutex);
      snapshots.push_back(snapshot);
    };
    activity->onTermination = [&](SourceApplicationID id) {
      std::lock_guard lock(mutex);
      terminated.push_back(id);
    };
  });

  DesktopProcess other = desktop_->startTestApplication("Glossweave other");
  ASSERT_TRUE(other.isStarted()) << desktop_->applicationError();
  const SourceApplicationID otherSource = source(other.pid());
  EXPECT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(mutex);
    return !snapshots.empty() && snapshots.back().application == ActiveApplication::source(otherSource);
  }));

  const bool tracked = onMain([&] { return activity->trackSelectionSource(otherSource); });
  ASSERT_TRUE(tracked);
  other.kill();
  EXPECT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(mutex);
    return terminated == std::vector{otherSource};
  }));
  onMain([&] { activity.reset(); });
}

}  // namespace
}  // namespace glossweave
