// What a capture must never do to the user on a real X server, next to programs we did not write: send
// Ctrl+C to a terminal (xterm, which is not on the accessibility bus), queue a keystroke in a stopped
// program, or type while another client holds the keyboard (a password prompt, a screen locker).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/capture_suite.h"
#include "selection/accessibility_selection_monitor.h"
#include "selection/application_activity_monitor.h"
#include "selection/copy_selection_reader.h"
#include "support/process_descriptors.h"
#include "support/slow_editor.h"
#include "support/test_paths.h"

// Last: Xlib's macros (None, Bool...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Kind = SelectionIssue::Kind;
using testing::DesktopProcess;

class CaptureSafetyOnX11Test : public testing::CaptureSuite {
 protected:
  // A capture from program `pid` by a reader of its own, which is gone again once its clipboard guard
  // has ended.
  static std::optional<SelectionReadOutcome> capture(std::int32_t pid) {
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(pid)));
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 5s));
    onMain([&] { reader.reset(); });
    return outcome;
  }

  // The availability light as the program runs it, for the suite's whole life: it sees the user's
  // presses and the takes of PRIMARY, and tells a capture what it saw at the click.
  struct Light {
    std::unique_ptr<AccessibilitySelectionMonitor> monitor;
    std::unique_ptr<ApplicationActivityMonitor> activity;
    Light() {
      onMain([this] {
        monitor =
            AccessibilitySelectionMonitor::system(platform().accessibility, *main_, &platform().pasteboard,
                                                  &platform().input, &platform().workspace);
        activity = std::make_unique<ApplicationActivityMonitor>(platform().workspace, *main_);
      });
    }
    ~Light() {
      onMain([this] {
        monitor->stop();
        monitor.reset();
        activity.reset();
      });
    }
    // A capture from program `pid`, in front, with what the light saw of it.
    std::optional<SelectionReadOutcome> capture(std::int32_t pid) {
      onMain([this] { monitor->observe(activity->currentActivity()); });
      // The light's first look at the program it observes.
      std::this_thread::sleep_for(500ms);
      auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
      onMain([&] {
        reader->setObservedOffer(
            [this](const SourceApplicationID& source) { return monitor->observedOffer(source); });
      });
      auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(pid)));
      EXPECT_TRUE(
          testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 5s));
      onMain([&] { reader.reset(); });
      return outcome;
    }
  };

  // Runs a program on the desktop to its end.
  static void run(const std::vector<std::string>& arguments) {
    DesktopProcess process = desktop_->start(arguments);
    ASSERT_TRUE(process.isStarted()) << arguments.front();
    ASSERT_TRUE(process.waitForExit(10s)) << arguments.front() << " did not end";
  }

  static bool bringToFront(std::int32_t pid) {
    onMain([&] { platform().workspace.activate(platform().workspace.runningApplication(pid)); });
    // As the program sees the front (a Tk window names no process; the X server knows it).
    return testing::waitUntil(
        [&] {
          return onMain([&] {
            auto front = platform().workspace.frontmostApplication();
            return front && front->processIdentifier() == pid;
          });
        },
        5s);
  }

  // A Qt source on the accessibility bus that offers nothing as PRIMARY, started in `mode` for `delay`
  // (see the test application), with "Slowly" selected.
  static DesktopProcess startCopySource(const std::string& mode, std::chrono::milliseconds delay,
                                        bool exitAfterCopy = false) {
    std::vector<std::string> command{
        (testing::binaryDir() / "bin" / "glossweave_accessible_test_app").string(), "glossweave-copy-source",
        mode, std::to_string(delay.count())};
    if (exitAfterCopy) command.emplace_back("--exit-after-copy");
    DesktopProcess source =
        desktop_->start(command, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb",
                                  "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=0"});
    if (source.isStarted() && source.readLine(10s) != "ready") source.stop();
    return source;
  }

  // Captures from a source that answers the window manager at once and copies `delay` after the key:
  // the capture gives up on it, the source copies, and the capture's clipboard guard ends.
  static void captureASourceThatCopiesLate(std::chrono::milliseconds delay) {
    DesktopProcess source = startCopySource("--late-copy", delay);
    ASSERT_TRUE(source.isStarted()) << desktop_->programsLog();
    ASSERT_TRUE(testing::waitUntil([&] { return desktop_->isAccessible(source.pid()); }, 10s));
    ASSERT_TRUE(bringToFront(source.pid()));
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    const auto before = platform().pasteboard.changeCount();
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(CaptureSuite::source(source.pid())));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::noSelection));
    EXPECT_TRUE(testing::waitUntil([&] { return platform().pasteboard.changeCount() != before; }, 5s))
        << "the source did not copy late";
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    source.stop();
  }

  // Whether `process` comes to own the clipboard (a manager taking the user's copy over).
  static bool ownsTheClipboard(const DesktopProcess& process) {
    return testing::waitUntil([&] {
      return platform().pasteboard.ownerProcessIdentifier() == std::optional<std::int32_t>(process.pid());
    });
  }

  // The user's clipboard, owned by the test application.
  static void setUserClipboard() {
    const auto before = platform().pasteboard.changeCount();
    ask("clipboard-set small");
    ASSERT_TRUE(testing::waitUntil([&] { return platform().pasteboard.changeCount() != before; }));
  }

  // Key presses that reach the X server (any client's), counted while it lives.
  struct KeyCounter {
    std::atomic<int> presses{0};
    std::optional<PlatformRegistration> monitor;
    KeyCounter() {
      monitor = onMain([this] {
        return platform().input.addGlobalMonitor(inputEventMask(InputEventType::keyDown),
                                                 [this](const InputEvent&) { ++presses; });
      });
    }
    ~KeyCounter() {
      onMain([this] { monitor.reset(); });
    }
  };
};

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// xterm turns Ctrl+C into SIGINT for the running job. Its shell counts SIGINTs in a file; the
// capture reads the terminal's selection from PRIMARY when xterm offers it, and sends no keystroke.
TEST_F(CaptureSafetyOnX11Test, TerminalInFrontIsNeverSentCtrlC) {
  testing::TemporaryDirectory folder;
  const auto interrupts = folder.path() / "interrupts";
  const auto offered = folder.path() / "offered";
  std::ofstream(offered) << "offered by xclip";
  const std::string loop = "trap 'echo INT >> \"" + interrupts.string() +
                           "\"' INT; echo selectable words here; while true; do sleep 0.05; done";
  DesktopProcess terminal = desktop_->start(
      {"xterm", "-T", "glossweave-terminal", "-geometry", "60x8+40+40", "-e", "/bin/bash", "-c", loop});
  GLOSSWEAVE_REQUIRE_PART(terminal.isStarted(), "xterm", "xterm could not be started");
  ASSERT_TRUE(testing::waitUntil([&] { return desktop_->activeWindowProcess() == terminal.pid(); }))
      << desktop_->programsLog();
  setUserClipboard();
  const std::string userText = app().ask("clipboard-text").value_or("");
  ASSERT_TRUE(bringToFront(terminal.pid()));

  struct Case {
    const char* name;
    std::function<std::optional<DesktopProcess>()> arrange;
    SelectionReadResult expected;
    // What the user does after the selection, before the click.
    std::function<void()> then = [] {};
  };
  auto doubleClickTheFirstWord = [&]() -> std::optional<DesktopProcess> {
    // A double click on the first word of the first line selects it; xterm then owns PRIMARY.
    run({"xdotool", "search", "--sync", "--name", "^glossweave-terminal$", "mousemove", "--window", "%1",
         "24", "8", "click", "--repeat", "2", "--delay", "120", "1"});
    return std::nullopt;
  };
  const std::vector<Case> cases = {
      {"xterm offers its selection", doubleClickTheFirstWord, SelectionReadResult::selected("selectable")},
      {"xterm's selection cleared by a click beside it", doubleClickTheFirstWord,
       SelectionReadResult::issue(Kind::noSelection),
       [&] {
         // Later than a third click of the double click would be (that selects the line).
         std::this_thread::sleep_for(1s);
         run({"xdotool", "search", "--sync", "--name", "^glossweave-terminal$", "mousemove", "--window", "%1",
              "300", "90", "click", "1"});
       }},
      {"PRIMARY held by another program",
       [&]() -> std::optional<DesktopProcess> {
         DesktopProcess owner =
             desktop_->start({"xclip", "-quiet", "-selection", "primary", "-i", offered.string()});
         return owner;
       },
       SelectionReadResult::issue(Kind::noSelection)},
  };
  Light light;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DesktopProcess> helper = c.arrange();
    c.then();
    const std::int32_t expectedOwner = helper ? helper->pid() : terminal.pid();
    ASSERT_TRUE(testing::waitUntil([&] {
      return platform().pasteboard.selectionOwnerProcessIdentifier().value_or(0) == expectedOwner;
    })) << desktop_->programsLog();
    ASSERT_TRUE(bringToFront(terminal.pid()));
    const auto count = platform().pasteboard.changeCount();
    auto outcome = light.capture(terminal.pid());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, c.expected);
    // Give a SIGINT time to arrive and be counted.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(fileText(interrupts), "");
    EXPECT_EQ(platform().pasteboard.changeCount(), count);
    EXPECT_EQ(app().ask("clipboard-text").value_or(""), userText);
  }
  terminal.stop();

  // A program in a terminal whose window operations are allowed sets PRIMARY with an escape sequence
  // ("secret text"): the user selected nothing there, and nothing is read.
  DesktopProcess printing = desktop_->start(
      {"xterm", "-xrm", "XTerm*allowWindowOps: true", "-T", "glossweave-escape", "-geometry", "60x8+40+300",
       "-e", "/bin/bash", "-c", "sleep 1.5; printf '\\033]52;p;c2VjcmV0IHRleHQ=\\a'; sleep 600"});
  ASSERT_TRUE(testing::waitUntil(
      [&] { return platform().pasteboard.selectionOwnerProcessIdentifier().value_or(0) == printing.pid(); },
      15s))
      << "the program's escape sequence set no selection" << desktop_->programsLog();
  ASSERT_TRUE(bringToFront(printing.pid()));
  auto outcome = light.capture(printing.pid());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::noSelection));
  printing.stop();
}

// A stopped program (SIGSTOP) answers no accessibility call and would act on a queued Ctrl+C when it
// resumes: the capture ends at once, posts nothing, and the clipboard stays the user's after SIGCONT.
TEST_F(CaptureSafetyOnX11Test, StoppedSourceIsSentNoKeystroke) {
  setUserClipboard();
  ask("text line " + testing::hexEncoded("Stopped source"));
  ask("focus line");
  ask("select line 0 7");
  ASSERT_TRUE(bringToFront(app().pid()));
  const auto count = platform().pasteboard.changeCount();
  KeyCounter keys;
  testing::ResumedAtEnd resume{app().pid()};
  ASSERT_EQ(::kill(app().pid(), SIGSTOP), 0);
  auto outcome = capture(app().pid());
  ASSERT_EQ(::kill(app().pid(), SIGCONT), 0);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::unavailable));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(keys.presses.load(), 0);
  EXPECT_EQ(platform().pasteboard.changeCount(), count);
  EXPECT_EQ(app().ask("clipboard-text"), testing::hexEncoded("Grüße aus dem Test ✓"));
}

// A source stopped right after our Ctrl+C reached it: the capture gives up on it, and the copy the
// source makes whenever it resumes, however long after, is undone; the user's clipboard stays.
TEST_F(CaptureSafetyOnX11Test, SourceStoppedWithTheKeystrokeQueuedHasItsLateCopyUndone) {
  setUserClipboard();
  const std::optional<std::string> userText = app().ask("clipboard-text");
  ask("text line " + testing::hexEncoded("Stopped after the keystroke"));
  ask("focus line");
  ask("select line 0 7");
  ask("stop-on-copy");
  testing::ResumedAtEnd resume{app().pid()};
  ASSERT_TRUE(bringToFront(app().pid()));
  auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
  auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(app().pid())));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::unavailable));
  // On a busy machine the source may take the key only after the capture gave up on it.
  ASSERT_TRUE(testing::waitUntil([] { return testing::processState(app().pid()) == "T"; }, 5s))
      << "the copy keystroke did not reach the source";
  // Stopped for longer than the guard's grace (1 s from the give-up); then it resumes and copies.
  std::this_thread::sleep_for(1500ms);
  const auto stopped = platform().pasteboard.changeCount();
  ASSERT_EQ(::kill(app().pid(), SIGCONT), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return platform().pasteboard.changeCount() != stopped; }, 5s))
      << "the resumed source did not copy (its state: \"" << testing::processState(app().pid())
      << "\", none when gone)\n"
      << desktop_->programsLog();
  EXPECT_TRUE(
      testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 5s));
  onMain([&] { reader.reset(); });
  EXPECT_EQ(platform().pasteboard.ownerProcessIdentifier(), std::optional<std::int32_t>(getpid()));
  EXPECT_EQ(app().ask("clipboard-text"), userText);
}

// A source that does not respond, left as users leave it: a click into another application (pressed
// while the source is still the active window) or Alt+Tab through the window manager. Neither can be
// the user's copy there, so the copy the source makes once it resumes is undone. A source whose
// windows answer no pings (Tk, Swing, plain Xlib), busy with the key, is guarded as long as one that
// has not answered: its late copy is undone too. The user's clipboard stays, byte for byte.
TEST_F(CaptureSafetyOnX11Test, ASourceLeftByAClickOrAltTabOrThatCannotBeAskedHasItsLateCopyUndone) {
  DesktopProcess xterm = desktop_->start({"xterm", "-geometry", "30x6+900+600"});
  ASSERT_TRUE(xterm.isStarted()) << "xterm is missing";
  // The first line a program prints (a window's number, from xdotool).
  auto firstLine = [](const std::vector<std::string>& arguments) {
    DesktopProcess process = desktop_->start(arguments);
    std::string line = process.readLine(5s).value_or("");
    process.waitForExit(5s);
    return line;
  };
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        return !firstLine({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(xterm.pid())})
                    .empty();
      },
      10s))
      << "xterm did not show a window";
  const std::string window =
      firstLine({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app().pid())});
  ASSERT_FALSE(window.empty());
  // The window's protocols, and the same without the ping (as Tk, Swing and plain Xlib windows list).
  Display* display = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(display, nullptr);
  const Window windowID = std::stoul(window);
  std::vector<Atom> listed;
  {
    Atom* protocols = nullptr;
    int count = 0;
    ASSERT_NE(XGetWMProtocols(display, windowID, &protocols, &count), 0);
    listed.assign(protocols, protocols + count);
    XFree(protocols);
  }
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  std::vector<Atom> withoutPing;
  std::ranges::copy_if(listed, std::back_inserter(withoutPing), [&](Atom atom) { return atom != ping; });
  auto setProtocols = [&](std::vector<Atom> protocols) {
    XSetWMProtocols(display, windowID, protocols.data(), static_cast<int>(protocols.size()));
    XSync(display, False);
  };
  struct Case {
    const char* what;
    bool stopped;  // stopped at the key (else busy 2.5 s with it)
    std::vector<std::string> leave;
    bool pings = true;
  };
  const std::vector<Case> cases = {
      {"stopped, left by a click into xterm", true, {"xdotool", "mousemove", "960", "640", "click", "1"}},
      {"stopped, left with Alt+Tab", true, {"xdotool", "key", "alt+Tab"}},
      {"busy 2.5 s, its window answering no pings", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setUserClipboard();
    const std::optional<std::string> userText = app().ask("clipboard-text");
    ask("text line " + testing::hexEncoded("Left while it did not respond"));
    ask("focus line");
    ask("select line 0 4");
    ask(c.stopped ? "stop-on-copy" : "busy-on-copy 2500");
    testing::ResumedAtEnd resume{app().pid()};
    if (!c.pings) setProtocols(withoutPing);
    ASSERT_TRUE(bringToFront(app().pid()));
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    const auto before = platform().pasteboard.changeCount();
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(app().pid())));
    ASSERT_TRUE(outcome.has_value());
    if (c.stopped) {
      ASSERT_TRUE(testing::waitUntil([] { return testing::processState(app().pid()) == "T"; }, 5s))
          << "the copy keystroke did not reach the source";
    }
    if (!c.leave.empty()) run(c.leave);
    if (c.stopped) {
      std::this_thread::sleep_for(1500ms);
      ASSERT_EQ(::kill(app().pid(), SIGCONT), 0);
    }
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          return platform().pasteboard.changeCount() != before &&
                 platform().pasteboard.ownerProcessIdentifier() == std::optional<std::int32_t>(app().pid());
        },
        10s))
        << "the source did not copy late";
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    if (!c.pings) setProtocols(listed);
    EXPECT_EQ(platform().pasteboard.ownerProcessIdentifier(), std::optional<std::int32_t>(getpid()));
    EXPECT_EQ(app().ask("clipboard-text"), userText);
  }
  XCloseDisplay(display);
}

// Slow editors whose windows answer no pings, read twice in a row. Tk and Swing (off the accessibility
// bus) offer their selection as PRIMARY: it is read there, as the light saw it taken, with no
// keystroke and the clipboard untouched. The Qt one offers nothing there and is copied: it gets no
// second keystroke while it may still hold the first (it cannot be asked when it handled it), so it is
// not busy again when its copy is read. The user's clipboard stays, and no late copy is expected.
TEST_F(CaptureSafetyOnX11Test, SlowEditorsOfToolkitsWithoutPingsAreReadTwiceInARow) {
  using Toolkit = testing::SlowEditor::Toolkit;
  for (Toolkit toolkit : {Toolkit::tk, Toolkit::swing, Toolkit::qt}) {
    testing::SlowEditor editor(*desktop_, toolkit, 400ms);
    SCOPED_TRACE(editor.windowName());
    GLOSSWEAVE_REQUIRE_PART(editor.ready(), testing::SlowEditor::package(toolkit),
                            "the editor did not start: " + desktop_->programsLog());
    setUserClipboard();
    const std::optional<std::string> userText = app().ask("clipboard-text");
    ASSERT_TRUE(bringToFront(editor.pid()));
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    onMain([&] {
      reader->setObservedOffer([](const SourceApplicationID&) { return ObservedOffer{true, false}; });
    });
    const auto count = platform().pasteboard.changeCount();
    KeyCounter keys;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor.pid())));
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->result, SelectionReadResult::selected(testing::SlowEditor::kSelected));
      EXPECT_EQ(app().ask("clipboard-text"), userText);
    }
    if (toolkit != Toolkit::qt) {
      EXPECT_EQ(keys.presses.load(), 0);
      EXPECT_EQ(platform().pasteboard.changeCount(), count);
    }
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->clipboardMayStillChange(); }); }, 3s));
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    EXPECT_EQ(app().ask("clipboard-text"), userText);
  }
}

// Input that does not go to the source while it copies (a click on the empty desktop, as the second
// click of a double click on the tray icon lands; a key into another window) leaves the capture be:
// it reads the copy and puts the user's clipboard back.
TEST_F(CaptureSafetyOnX11Test, InputElsewhereWhileASourceCopiesKeepsTheClipboard) {
  testing::SlowEditor editor(*desktop_, testing::SlowEditor::Toolkit::qt, 400ms);
  ASSERT_TRUE(editor.ready()) << desktop_->programsLog();
  const std::vector<std::vector<std::string>> elsewhere = {
      {"xdotool", "mousemove", "1200", "760", "click", "1"},
      {"xdotool", "mousemove", "1200", "760", "mousedown", "1", "sleep", "0.05", "mouseup", "1"},
  };
  for (const auto& input : elsewhere) {
    SCOPED_TRACE(input[input.size() - 2]);
    setUserClipboard();
    const std::optional<std::string> userText = app().ask("clipboard-text");
    ASSERT_TRUE(bringToFront(editor.pid()));
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    std::atomic<bool> pressed = false;
    std::thread presser([&] {
      // After the keystroke, while the editor is still copying.
      std::this_thread::sleep_for(150ms);
      run(input);
      pressed = true;
    });
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor.pid())));
    presser.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(pressed);
    EXPECT_EQ(outcome->result, SelectionReadResult::selected("Slowly"));
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    EXPECT_EQ(app().ask("clipboard-text"), userText);
  }
}

// A source given up on while busy with our keystroke: what the user copies meanwhile (here another
// program, xclip, takes the clipboard) is the user's from then on, and the source's copy landing
// when it wakes puts that back, not the older content.
TEST_F(CaptureSafetyOnX11Test, TheUsersNewerCopyStaysWhenABusySourceWakes) {
  testing::SlowEditor editor(*desktop_, testing::SlowEditor::Toolkit::qt, 3000ms);
  ASSERT_TRUE(editor.ready()) << desktop_->programsLog();
  setUserClipboard();
  ASSERT_TRUE(bringToFront(editor.pid()));
  auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
  auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor.pid())));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::noSelection));
  // The user's newer copy, by another program, while the editor still sleeps.
  testing::TemporaryDirectory folder;
  std::ofstream(folder.path() / "newer") << "the user's newer copy";
  const auto before = platform().pasteboard.changeCount();
  DesktopProcess xclip = desktop_->start(
      {"xclip", "-quiet", "-selection", "clipboard", "-i", (folder.path() / "newer").string()});
  ASSERT_TRUE(testing::waitUntil([&] {
    return platform().pasteboard.changeCount() != before &&
           platform().pasteboard.ownerProcessIdentifier() == std::optional<std::int32_t>(xclip.pid());
  }));
  // The editor wakes and copies: its copy is undone back to the newer content, or, stamped with the
  // time of our key, refused by the server since a newer owner took the clipboard after it (Qt's).
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(
      testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
  onMain([&] { reader.reset(); });
  EXPECT_NE(platform().pasteboard.ownerProcessIdentifier(), std::optional<std::int32_t>(editor.pid()));
  EXPECT_EQ(app().ask("clipboard-text"), testing::hexEncoded("the user's newer copy"));
  xclip.stop();
}

// A source that answers the window manager's ping at once, before it has handled the key queued ahead
// of the ping (as a busy Qt window or a browser's page can), and copies 3 s after the key: the capture
// gives up on it, and its late copy is undone all the same, since the guard does not rest on the ping.
TEST_F(CaptureSafetyOnX11Test, ASourceThatAnswersPingsEarlyHasItsLateCopyUndone) {
  setUserClipboard();
  const std::optional<std::string> userText = app().ask("clipboard-text");
  captureASourceThatCopiesLate(3000ms);
  EXPECT_EQ(platform().pasteboard.ownerProcessIdentifier(), std::optional<std::int32_t>(getpid()));
  EXPECT_EQ(app().ask("clipboard-text"), userText);
}

// The test stand-in for a clipboard manager that owns every copy (see its source), started with
// `arguments` and waited for until it watches the clipboard.
DesktopProcess startTakingOverManager(testing::X11TestDesktop& desktop, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(),
                   (testing::binaryDir() / "bin" / "glossweave_taking_over_manager").string());
  DesktopProcess manager = desktop.start(arguments);
  if (manager.isStarted() && manager.readLine(10s) != "ready") manager.stop();
  return manager;
}

// A clipboard manager that owns every copy takes each one over within milliseconds, and again 20 ms
// later: what it serves then is the source's copy, not the user's newer content. A quick editor is read
// and a busy source's late copy undone; the user's text is what the clipboard holds at the end.
TEST_F(CaptureSafetyOnX11Test, AClipboardManagerOwningEveryCopyCostsTheUserNothing) {
  DesktopProcess manager = startTakingOverManager(*desktop_, {"20"});
  ASSERT_TRUE(manager.isStarted()) << desktop_->programsLog();
  setUserClipboard();
  const std::optional<std::string> userText = app().ask("clipboard-text");
  ASSERT_TRUE(ownsTheClipboard(manager)) << "the manager did not take the user's copy over";

  ask("text line " + testing::hexEncoded("Quickly copied words"));
  ask("focus line");
  ask("select line 0 7");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(bringToFront(app().pid()));
    auto outcome = capture(app().pid());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, SelectionReadResult::selected("Quickly"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app().ask("clipboard-text"), userText);
  }

  captureASourceThatCopiesLate(3000ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app().ask("clipboard-text"), userText);
  manager.stop();
}

// A clipboard manager that reads each copy at once but owns the clipboard with it only 100 or 400 ms
// later, after the user's content was put back (a manager slowed between its read and its claim):
// what it serves then is the source's copy, and the user's content goes back over it. A quick editor
// and a late copy.
TEST_F(CaptureSafetyOnX11Test, AManagerClaimingAfterThePutBackCostsTheUserNothing) {
  ask("text line " + testing::hexEncoded("Quickly copied words"));
  ask("focus line");
  ask("select line 0 7");
  for (const char* claim : {"100", "400"}) {
    SCOPED_TRACE(std::string("claiming ") + claim + " ms after its read");
    DesktopProcess manager = startTakingOverManager(*desktop_, {"20", claim});
    ASSERT_TRUE(manager.isStarted()) << desktop_->programsLog();
    setUserClipboard();
    const std::optional<std::string> userText = app().ask("clipboard-text");
    ASSERT_TRUE(ownsTheClipboard(manager)) << "the manager did not take the user's copy over";
    // The manager's own late claims of what it read before (the user's content put back) are let
    // settle before each capture: one landing right after a newer capture's copy is read as that copy
    // taken over (a limit of the rule).
    const auto settle = std::chrono::milliseconds(std::atoi(claim)) + 300ms;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::this_thread::sleep_for(settle);
      ASSERT_TRUE(bringToFront(app().pid()));
      auto outcome = capture(app().pid());
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->result, SelectionReadResult::selected("Quickly"));
      std::this_thread::sleep_for(settle);
      EXPECT_EQ(app().ask("clipboard-text"), userText);
    }
    std::this_thread::sleep_for(settle);
    captureASourceThatCopiesLate(1500ms);
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(app().ask("clipboard-text"), userText);
    manager.stop();
  }
}

// A manager that owns every copy at once and again 30 to 40 ms later: its second take-over of a late
// copy lands while the user's content is put back over the first, and is put back over in turn.
TEST_F(CaptureSafetyOnX11Test, ATakeOverLandingWhileALateCopyIsPutBackIsPutBackOver) {
  for (const char* again : {"30", "35", "40"}) {
    SCOPED_TRACE(std::string("again after ") + again + " ms");
    DesktopProcess manager = startTakingOverManager(*desktop_, {again});
    ASSERT_TRUE(manager.isStarted()) << desktop_->programsLog();
    setUserClipboard();
    const std::optional<std::string> userText = app().ask("clipboard-text");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      captureASourceThatCopiesLate(1000ms);
      EXPECT_EQ(app().ask("clipboard-text"), userText);
    }
    manager.stop();
  }
}

// A click into another application's window while an editor copies, beside a manager that owns every
// copy: the click copies nothing, so the manager's take-over of the editor's copy is still the
// editor's copy, and the user's clipboard comes back.
TEST_F(CaptureSafetyOnX11Test, AClickIntoAnotherWindowBesideAManagerKeepsTheClipboard) {
  testing::SlowEditor editor(*desktop_, testing::SlowEditor::Toolkit::qt, 400ms);
  ASSERT_TRUE(editor.ready()) << desktop_->programsLog();
  DesktopProcess xterm = desktop_->start({"xterm", "-geometry", "30x6+900+600"});
  ASSERT_TRUE(xterm.isStarted()) << "xterm is missing";
  DesktopProcess manager = startTakingOverManager(*desktop_, {"20"});
  ASSERT_TRUE(manager.isStarted()) << desktop_->programsLog();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    setUserClipboard();
    const std::optional<std::string> userText = app().ask("clipboard-text");
    ASSERT_TRUE(ownsTheClipboard(manager)) << "the manager did not take the user's copy over";
    ASSERT_TRUE(bringToFront(editor.pid()));
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    std::thread presser([&] {
      // After the keystroke, while the editor is still copying: into xterm's window.
      std::this_thread::sleep_for(150ms);
      run({"xdotool", "mousemove", "960", "640", "click", "1"});
    });
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor.pid())));
    presser.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    EXPECT_EQ(app().ask("clipboard-text"), userText);
  }
  manager.stop();
}

// The user's own Ctrl+C in an editor that cannot be asked whether it handled our keystroke (and so is
// taken to hold it a while) stands: while it hangs with our keystroke queued, and after a capture that
// said nothing was selected there, the user then selecting a word.
TEST_F(CaptureSafetyOnX11Test, TheUsersOwnCtrlCInASourceThatCannotBeAskedStands) {
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    bool nothingSelected;
  };
  for (const Case& c :
       {Case{"hung with our keystroke", 3000ms, false}, Case{"after nothing selected", 0ms, true}}) {
    SCOPED_TRACE(c.what);
    testing::SlowEditor editor(*desktop_, testing::SlowEditor::Toolkit::qt, c.delay);
    ASSERT_TRUE(editor.ready()) << desktop_->programsLog();
    setUserClipboard();
    ASSERT_TRUE(bringToFront(editor.pid()));
    // Clicks at `x` in the editor's field of words.
    auto clickIn = [&](int x, int clicks) {
      std::optional<testing::AccessibleNode> field;
      for (testing::AccessibleNode& node : desktop_->accessibleNodes(editor.pid()))
        if (node.role == "text" && node.text == "Slowly copied words" && node.width > 0) field = node;
      ASSERT_TRUE(field) << "the editor's field is not on the accessible tree";
      run({"xdotool", "mousemove", std::to_string(field->x + x), std::to_string(field->y + field->height / 2),
           "click", "--repeat", std::to_string(clicks), "--delay", "120", "1"});
    };
    // A click away from the words clears the editor's selection.
    if (c.nothingSelected) clickIn(300, 1);
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    const auto before = platform().pasteboard.changeCount();
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor.pid())));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::noSelection));
    // The user selects the first word with the keyboard.
    if (c.nothingSelected)
      run({"xdotool", "key", "--delay", "60", "Home", "shift+Right", "shift+Right", "shift+Right",
           "shift+Right", "shift+Right", "shift+Right"});
    else
      std::this_thread::sleep_for(500ms);
    run({"xdotool", "key", "ctrl+c"});
    EXPECT_TRUE(testing::waitUntil([&] { return platform().pasteboard.changeCount() != before; }, 5s))
        << "the editor did not copy";
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    // The editor, busy once more with the user's own key, serves its clipboard once it is done.
    std::optional<std::string> pasted;
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          return (pasted = app().ask("clipboard-text", 8s)) ==
                 testing::hexEncoded(testing::SlowEditor::kSelected);
        },
        15s))
        << "the clipboard holds " << pasted.value_or("nothing");
  }
}

// A hung source that copies our late copy and exits at once (the user closed it while it hung; it
// handles our key and the close together) empties the clipboard between two looks: the user's content
// goes back all the same.
TEST_F(CaptureSafetyOnX11Test, ASourceExitingAsItCopiesLeavesTheUsersClipboard) {
  setUserClipboard();
  const std::optional<std::string> userText = app().ask("clipboard-text");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    DesktopProcess source = startCopySource("--late-copy", 1500ms, true);
    ASSERT_TRUE(source.isStarted()) << desktop_->programsLog();
    ASSERT_TRUE(testing::waitUntil([&] { return desktop_->isAccessible(source.pid()); }, 10s));
    ASSERT_TRUE(bringToFront(source.pid()));
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(this->source(source.pid())));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::noSelection));
    EXPECT_TRUE(source.waitForExit(5s)) << "the source did not copy and exit";
    // At once, not when the watch gives up on the source.
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          return platform().pasteboard.ownerProcessIdentifier() == std::optional<std::int32_t>(getpid());
        },
        1s))
        << "the user's content did not come back at once";
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    EXPECT_EQ(platform().pasteboard.ownerProcessIdentifier(), std::optional<std::int32_t>(getpid()));
    EXPECT_EQ(app().ask("clipboard-text"), userText);
  }
}

// People type into a window that does not respond: a key there while it hangs with our keystroke
// queued comes after ours, so its first copy is still ours and is undone.
TEST_F(CaptureSafetyOnX11Test, AKeyInAHungSourceLeavesItsLateCopyUndone) {
  testing::SlowEditor editor(*desktop_, testing::SlowEditor::Toolkit::qt, 3000ms);
  ASSERT_TRUE(editor.ready()) << desktop_->programsLog();
  setUserClipboard();
  const std::optional<std::string> userText = app().ask("clipboard-text");
  ASSERT_TRUE(bringToFront(editor.pid()));
  auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
  const auto before = platform().pasteboard.changeCount();
  auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor.pid())));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::noSelection));
  run({"xdotool", "key", "--clearmodifiers", "x"});
  EXPECT_TRUE(testing::waitUntil([&] { return platform().pasteboard.changeCount() != before; }, 5s))
      << "the editor did not copy late";
  EXPECT_TRUE(
      testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
  onMain([&] { reader.reset(); });
  EXPECT_EQ(app().ask("clipboard-text"), userText);
}

// A key or a click into an editor still busy with our keystroke, while the capture waits for its copy
// (people type and click into a window that does not respond): the editor handles them after our
// keystroke, so the copy it makes first is ours. Nothing is read, and the copy is undone.
TEST_F(CaptureSafetyOnX11Test, AKeyOrAClickInASourceBusyWithTheKeystrokeLeavesItsCopyUndone) {
  for (const char* input : {"key", "click"}) {
    SCOPED_TRACE(input);
    testing::SlowEditor editor(*desktop_, testing::SlowEditor::Toolkit::qt, 1500ms);
    ASSERT_TRUE(editor.ready()) << desktop_->programsLog();
    setUserClipboard();
    const std::optional<std::string> userText = app().ask("clipboard-text");
    ASSERT_TRUE(bringToFront(editor.pid()));
    auto reader = onMain([] { return CopySelectionReader::system(platform(), *main_); });
    const auto before = platform().pasteboard.changeCount();
    KeyCounter keys;
    std::thread presser([&] {
      // Once our keystroke went out (however long a loaded machine takes to send it), while the editor
      // is busy with it.
      testing::waitUntil([&] { return keys.presses > 0; }, 10s);
      std::this_thread::sleep_for(200ms);
      if (std::string_view(input) == "key")
        run({"xdotool", "key", "--clearmodifiers", "End"});
      else
        run({"xdotool", "search", "--onlyvisible", "--name", "^" + editor.windowName() + "$", "mousemove",
             "--window", "%1", "200", "20", "click", "1"});
    });
    auto outcome = CaptureSuite::capture(*reader, SelectionTarget::make(source(editor.pid())));
    presser.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_NE(outcome->result, SelectionReadResult::selected("Slowly"));
    EXPECT_TRUE(testing::waitUntil([&] { return platform().pasteboard.changeCount() != before; }, 5s))
        << "the editor did not copy";
    EXPECT_TRUE(
        testing::waitUntil([&] { return !onMain([&] { return reader->hasOutstandingCapture(); }); }, 15s));
    onMain([&] { reader.reset(); });
    EXPECT_EQ(app().ask("clipboard-text"), userText);
  }
}

// Another client's active keyboard grab (what a password prompt or a screen locker takes) stands for
// secure keyboard entry: nothing is posted while it lasts.
TEST_F(CaptureSafetyOnX11Test, KeyboardGrabbedByAnotherClientIsSecureInput) {
  // The grabber: a client of its own with a mapped window, as a password prompt has.
  Display* grabber = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(grabber, nullptr);
  const Window window = XCreateSimpleWindow(grabber, DefaultRootWindow(grabber), 600, 400, 120, 60, 0, 0, 0);
  XSelectInput(grabber, window, StructureNotifyMask);
  XMapRaised(grabber, window);
  XEvent event;
  do {
    XWindowEvent(grabber, window, StructureNotifyMask, &event);
  } while (event.type != MapNotify);

  ask("text line " + testing::hexEncoded("Behind a password prompt"));
  ask("focus line");
  ask("select line 0 6");
  struct Case {
    const char* name;
    bool grabbed;
    SelectionReadResult expected;
  };
  const std::vector<Case> cases = {
      {"keyboard grabbed", true, SelectionReadResult::issue(Kind::protectedContent)},
      {"grab released", false, SelectionReadResult::selected("Behind")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.grabbed) {
      ASSERT_TRUE(testing::waitUntil([&] {
        return XGrabKeyboard(grabber, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
               GrabSuccess;
      }));
    } else {
      XUngrabKeyboard(grabber, CurrentTime);
    }
    XSync(grabber, False);
    EXPECT_EQ(platform().events.isSecureEventInputEnabled(), c.grabbed);
    ASSERT_TRUE(bringToFront(app().pid()));
    KeyCounter keys;
    auto outcome = capture(app().pid());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, c.expected);
    if (c.grabbed) {
      EXPECT_EQ(keys.presses.load(), 0);
    }
  }
  XDestroyWindow(grabber, window);
  XCloseDisplay(grabber);
}

// The question asked after a keystroke is answered by the source's window once it has read what came
// before it: at once while it runs, only after it resumes while it is stopped, and never for a process
// whose window is not the one keystrokes reach.
TEST_F(CaptureSafetyOnX11Test, SourceWindowAnswersOnlyWhenItRuns) {
  ASSERT_TRUE(bringToFront(app().pid()));
  auto answered = [](std::uint64_t question) {
    return onMain([&] { return platform().events.wasAnswered(question); });
  };
  auto running = onMain([] { return platform().events.askForAnswerAfterInput(app().pid()); });
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(testing::waitUntil([&] { return answered(*running); }, 5s));

  testing::ResumedAtEnd resume{app().pid()};
  ASSERT_EQ(::kill(app().pid(), SIGSTOP), 0);
  auto stopped = onMain([] { return platform().events.askForAnswerAfterInput(app().pid()); });
  ASSERT_TRUE(stopped.has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered(*stopped));
  ASSERT_EQ(::kill(app().pid(), SIGCONT), 0);
  EXPECT_TRUE(testing::waitUntil([&] { return answered(*stopped); }, 5s));

  EXPECT_FALSE(onMain([] { return platform().events.askForAnswerAfterInput(getpid()); }).has_value());
}

}  // namespace
}  // namespace glossweave
