// What a capture must never do to the user, on the simulated desktop: leave a key held, interrupt a
// terminal's job, undo the user's own copy, or outlive its deadline on a source that does not answer.

#include <gtest/gtest.h>

#include "core/translation/translation_policy.h"
#include "selection/copy_selection_reader.h"
#include "selection/sim_fixture.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Kind = SelectionIssue::Kind;
using testing::SimDesktopFixture;

class CaptureSafetyTest : public ::testing::Test, public SimDesktopFixture {
 public:
  // Accessibility work runs on an executor of its own, which a test may stop running (a source whose
  // accessibility calls never come back).
  ManualExecutor accessibilityExecutor;
  bool accessibilityStalled = false;
  std::unique_ptr<CopySelectionReader> reader = CopySelectionReader::system(
      desktop.platform(), main, &accessibilityExecutor, [this] { return desktop.now(); });

  SelectionTarget target() {
    auto reference = std::make_shared<AccessibilityTargetReference>(field, window);
    return SelectionTarget::make(sourceID(), reference);
  }

  // Runs both executors in virtual time until `done` (at most `limit`).
  bool runUntil(const std::function<bool()>& done, Duration limit = 10s) {
    const MonotonicTime end = main.monotonicNow() + limit;
    for (;;) {
      while (main.runUntilIdle() + (accessibilityStalled ? 0 : accessibilityExecutor.runUntilIdle()) > 0) {
      }
      if (done()) return true;
      auto next = main.nextTimerDelay();
      if (!next || main.monotonicNow() + *next > end) return false;
      main.advance(*next);
    }
  }

  std::optional<SelectionReadOutcome> capture(bool allowsActivation) {
    auto handle = spawn(main, reader->readSelection(target(), allowsActivation));
    if (!runUntil([&] { return handle.isDone(); })) return std::nullopt;
    return handle.get();
  }

  // Lets any late copy land and the clipboard guard end.
  void settle(Duration duration = 3s) {
    runUntil([] { return false; }, duration);
  }

  void userKeyPress() { desktop.userInput(InputEvent{InputEventType::keyDown, 3, 1.0, 0}, true); }
  void userCopyInSource(std::string text) {
    desktop.writePasteboard({simTextItem(std::move(text))}, sourcePid);
  }
};

template <typename Fixture>
struct Row : Fixture {
  void TestBody() override {}
};

// The copy keystroke is posted as one pair: a poster that checks the front per event (as X11's must)
// can never deliver the key-down alone and leave the key held in the source.
TEST_F(CaptureSafetyTest, CopyKeystrokeGoesOutWholeOrNotAtAll) {
  struct Case {
    const char* name;
    bool sourceInFront;
    // Another application comes to the front right after this kind of key-down.
    std::optional<bool> switchAfterSessionKeyDown;
    int keystrokesReachingTheSource;
  };
  const std::vector<Case> cases = {
      {"front changes between key-down and key-up", true, false, 1},
      {"front changes between the second keystroke's key-down and key-up", false, true, 1},
      {"source not in front: the first keystroke reaches nobody", false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row<CaptureSafetyTest> t;
    t.desktop.setProcessPostsNeedFrontmost(true);
    t.app->copyReaction = SimCopyReaction::frontmostOnly;
    auto other = t.desktop.launch(otherPid, t.main.wallNow() - 2h);
    if (!c.sourceInFront) t.desktop.bringToFront(other);
    t.main.runUntilIdle();
    bool switched = false;
    t.desktop.setKeyEventHook([&](const SimDesktop::PostedEvent& posted) {
      if (!c.switchAfterSessionKeyDown || switched || !posted.event.keyDown) return;
      if (posted.processIdentifier.has_value() == *c.switchAfterSessionKeyDown) return;
      switched = true;
      t.desktop.bringToFront(other);
    });
    auto outcome = t.capture(/*allowsActivation=*/true);
    ASSERT_TRUE(outcome);
    t.settle();
    EXPECT_TRUE(t.desktop.heldPostedKeys().empty());
    EXPECT_EQ(t.app->copyKeystrokes, c.keystrokesReachingTheSource);
    for (const auto& posted : t.desktop.postedEvents()) {
      // Every key-down that reached someone was followed by its key-up to the same recipient.
      if (!posted.event.keyDown || posted.recipient == 0) continue;
      int ups = 0;
      for (const auto& later : t.desktop.postedEvents())
        if (!later.event.keyDown && later.recipient == posted.recipient) ++ups;
      EXPECT_GE(ups, 1);
    }
    t.desktop.setKeyEventHook({});
  }
}

// A terminal emulator turns Ctrl+C into an interrupt of the user's running job: it never gets one.
// Its selection is read where X11 offers it without a keystroke, and only from the source itself.
TEST_F(CaptureSafetyTest, TerminalIsNeverSentTheCopyKeystroke) {
  struct Case {
    const char* name;
    bool terminalProcess;  // holds a pseudo-terminal master
    bool terminalRole;     // its focused element has the terminal role
    std::optional<std::string> offered;
    std::optional<std::int32_t> offeredBy;
    SelectionReadResult expected;
    bool usersTake = true;  // the light saw the user's own selection take it, and no press since
  };
  const std::vector<Case> cases = {
      {"terminal offers its selection", true, false, "make -j4 all", sourcePid,
       SelectionReadResult::selected("make -j4 all")},
      {"terminal by its accessible role", false, true, "tail -f log", sourcePid,
       SelectionReadResult::selected("tail -f log")},
      {"selection offered by another program", true, false, "not the terminal's", otherPid,
       SelectionReadResult::issue(Kind::noSelection)},
      {"selection a program in it set (no selection of the user's took it)", true, false, "printf", sourcePid,
       SelectionReadResult::issue(Kind::noSelection), false},
      {"nothing offered", true, false, std::nullopt, std::nullopt,
       SelectionReadResult::issue(Kind::noSelection)},
      {"only white space offered", true, false, " \n ", sourcePid,
       SelectionReadResult::issue(Kind::noSelection)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool allowsActivation : {true, false}) {
      Row<CaptureSafetyTest> t;
      t.app->terminalEmulator = c.terminalProcess;
      if (c.terminalRole) t.field->role = "AXTerminal";
      t.desktop.addCopyMenu(t.app);
      t.desktop.setOfferedSelection(c.offered, c.offeredBy);
      t.reader->setObservedOffer([&c](const SourceApplicationID&) { return ObservedOffer{c.usersTake}; });
      const std::int64_t count = t.desktop.changeCount();
      auto outcome = t.capture(allowsActivation);
      ASSERT_TRUE(outcome);
      t.settle();
      EXPECT_EQ(outcome->result, c.expected);
      EXPECT_EQ(t.app->copyKeystrokes, 0);
      EXPECT_EQ(t.app->menuCopies, 0);
      EXPECT_TRUE(t.desktop.postedEvents().empty());
      EXPECT_EQ(t.desktop.changeCount(), count);
      EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
    }
  }
}

// A keystroke acts for the user in the source: it goes only where Ctrl+C copies the selected text.
// Where the source offers its current selection without one, it is read there, and the clipboard
// is never touched; where neither way reads it, nothing is sent and the click says why.
TEST_F(CaptureSafetyTest, TheCopyKeystrokeGoesOnlyWhereNothingElseReadsTheSelection) {
  struct Case {
    const char* name;
    std::string program;
    bool onTree;                          // the field is on the accessible tree with its selection
    std::optional<std::string> treeText;  // what the tree shows selected (none: nothing)
    std::optional<std::string> offered;   // what the source offers without a keystroke
    std::vector<std::string> offeredTypes;
    ObservedOffer observed;
    SelectionReadResult expected;
    bool copied;  // the keystroke went out and the clipboard was put back
    std::vector<std::string> libraries = {};
  };
  const ObservedOffer takenInFront{true, false};
  const ObservedOffer treeShown{true, true};
  const std::vector<Case> cases = {
      {"a field offering what it shows",
       "mousepad",
       true,
       "Hello world",
       "Hello world",
       {},
       {},
       SelectionReadResult::selected("Hello world"),
       false},
      {"a field offering an older selection",
       "mousepad",
       true,
       "Hello world",
       "older words",
       {},
       treeShown,
       SelectionReadResult::selected("Hello world"),
       true},
      // The selection of megabytes it offered before is not what it shows now: not "too long".
      {"a field showing a short selection beside an older long one still offered",
       "mousepad",
       true,
       "Hello world",
       std::string(TranslationPolicy::kMaximumSourceBytes + 1, 'a'),
       {},
       ObservedOffer{false, true},
       SelectionReadResult::selected("Hello world"),
       true},
      {"a field offering nothing",
       "featherpad",
       true,
       "Hello world",
       std::nullopt,
       {},
       {},
       SelectionReadResult::selected("Hello world"),
       true},
      {"a cleared field still offering its old text",
       "mousepad",
       true,
       std::nullopt,
       "older words",
       {},
       treeShown,
       SelectionReadResult::issue(Kind::noSelection),
       false},
      {"a program off the tree offering what it selected",
       "wish",
       false,
       std::nullopt,
       "Slowly",
       {},
       takenInFront,
       SelectionReadResult::selected("Slowly"),
       false,
       {"libtk8.6.so"}},
      {"a program off the tree offering nothing",
       "wish",
       false,
       std::nullopt,
       std::nullopt,
       {},
       takenInFront,
       SelectionReadResult::issue(Kind::noSelection),
       false,
       {"libtk8.6.so"}},
      {"a program off the tree whose toolkit may offer a password's text",
       "some-gtk-program",
       false,
       std::nullopt,
       "hunter2",
       {},
       takenInFront,
       SelectionReadResult::issue(Kind::noSelection),
       false,
       {"libgtk-3.so.0"}},
      {"a browser page off the tree offering a password field's text",
       "chromium",
       false,
       std::nullopt,
       "hunter2",
       {},
       takenInFront,
       SelectionReadResult::issue(Kind::noSelection),
       true,
       {"libgtk-3.so.0"}},

      {"Emacs offering its region",
       "emacs-gtk",
       true,
       std::nullopt,
       "- [ ] item",
       {},
       takenInFront,
       SelectionReadResult::selected("- [ ] item"),
       false},
      {"Emacs showing a region it does not offer",
       "emacs-gtk",
       true,
       "region",
       std::nullopt,
       {},
       {},
       SelectionReadResult::issue(Kind::unsupported),
       false},
      {"gvim offering its Visual text",
       "vim.gtk3",
       true,
       std::nullopt,
       "visual words",
       {},
       takenInFront,
       SelectionReadResult::selected("visual words"),
       false},
      {"a file manager offering its files",
       "thunar",
       true,
       std::nullopt,
       "/home/user/private.pdf",
       {"text/uri-list", "UTF8_STRING"},
       takenInFront,
       SelectionReadResult::issue(Kind::noSelection),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row<CaptureSafetyTest> t;
    t.app->program = c.program;
    t.app->libraries = c.libraries;
    t.app->registered = c.onTree;
    t.desktop.addCopyMenu(t.app);
    if (c.treeText)
      t.desktop.select(t.field, *c.treeText, {{0, static_cast<std::int64_t>(c.treeText->size())}});
    else
      t.desktop.select(t.field, "", {});
    t.desktop.setOfferedSelection(c.offered, c.offered ? std::optional(sourcePid) : std::nullopt);
    t.desktop.setOfferedTypes(c.offeredTypes);
    t.reader->setObservedOffer([&](const SourceApplicationID&) { return c.observed; });
    const std::int64_t count = t.desktop.changeCount();
    auto outcome = t.capture(true);
    ASSERT_TRUE(outcome);
    t.settle();
    EXPECT_EQ(outcome->result, c.expected);
    EXPECT_EQ(t.app->copyKeystrokes > 0, c.copied);
    EXPECT_EQ(t.app->menuCopies, 0);
    if (!c.copied) {
      EXPECT_TRUE(t.desktop.postedEvents().empty());
      EXPECT_EQ(t.desktop.changeCount(), count);
    }
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

// The offered selection is read from the source while the user may act: a key pressed in the source
// or the source quitting before the reply makes what was read no longer what the user selected
// there. Nothing is read, and nothing is sent to the source.
TEST_F(CaptureSafetyTest, WhatTheUserDidWhileTheOfferedSelectionWasReadEndsTheCapture) {
  struct Case {
    const char* name;
    std::function<void(Row<CaptureSafetyTest>&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"a key pressed in the source", [](Row<CaptureSafetyTest>& t) { t.userKeyPress(); }},
      {"the source quitting", [](Row<CaptureSafetyTest>& t) { t.desktop.terminate(t.app); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row<CaptureSafetyTest> t;
    t.app->program = "wish";
    t.app->libraries = {"libtk8.6.so"};
    t.app->registered = false;
    t.desktop.select(t.field, "", {});
    t.desktop.setOfferedSelection("Slowly", sourcePid);
    t.reader->setObservedOffer([](const SourceApplicationID&) { return ObservedOffer{true, false}; });
    bool acted = false;
    t.desktop.setWhileOfferedIsRead([&] {
      if (std::exchange(acted, true)) return;
      c.meanwhile(t);
    });
    auto outcome = t.capture(true);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(acted);
    EXPECT_NE(outcome->result, SelectionReadResult::selected("Slowly"));
    EXPECT_EQ(t.app->copyKeystrokes, 0);
    t.settle();
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

// A copy of files (a file manager's view, whose Ctrl+C copies the selected files) carries their
// paths as text: no text was selected, and the user's clipboard comes back.
TEST_F(CaptureSafetyTest, ACopyOfFilesIsNoSelection) {
  app->copyItems =
      std::vector<PasteboardItem>{{{std::string(Pasteboard::plainTextType), "/home/user/private.pdf"},
                                   {"text/uri-list", "file:///home/user/private.pdf"},
                                   {"x-special/gnome-copied-files", "copy\nfile:///home/user/private.pdf"}}};
  auto outcome = capture(true);
  ASSERT_TRUE(outcome);
  settle();
  EXPECT_EQ(outcome->result, SelectionReadResult::issue(Kind::noSelection));
  EXPECT_EQ(app->copyKeystrokes, 1);
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
}

// The guard that undoes the source's late copy ends at the user's first key or button press: from
// then on a copy in the source may be the user's own. A capture that ended because of the user's
// input restores nothing and leaves no guard.
TEST_F(CaptureSafetyTest, UserCopyIsNeverUndone) {
  struct Case {
    const char* name;
    SimCopyReaction reaction;
    Duration userKeyAt;  // after the capture began
    Kind issue;
    bool capturesText = false;
  };
  const std::vector<Case> cases = {
      // The source ignores the keystroke; the capture gives up at 750 ms and guards the clipboard.
      {"user copies in the source within the second after a give-up", SimCopyReaction::never, 900ms,
       Kind::noSelection},
      // The user's key press interrupts the capture itself.
      {"user copies in the source during the capture", SimCopyReaction::never, 30ms, Kind::unavailable},
      // A second copy request was made (the keystroke arrived late), so the capture is guarded after
      // its success.
      {"user copies after a capture that needed a second request", SimCopyReaction::afterDelay, 400ms,
       Kind::noSelection, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row<CaptureSafetyTest> t;
    t.app->copyReaction = c.reaction;
    t.app->copyDelay = 110ms;
    t.main.postAfter(c.userKeyAt, [&t] { t.userKeyPress(); });
    t.main.postAfter(c.userKeyAt + 10ms, [&t] { t.userCopyInSource("the user's own copy"); });
    auto outcome = t.capture(/*allowsActivation=*/true);
    ASSERT_TRUE(outcome);
    if (c.capturesText)
      EXPECT_EQ(outcome->result, SelectionReadResult::selected("Hello world"));
    else
      EXPECT_EQ(outcome->result, SelectionReadResult::issue(c.issue));
    t.settle();
    EXPECT_EQ(t.desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("the user's own copy")});
    EXPECT_FALSE(t.reader->hasOutstandingCapture());
  }
}

// A source that is stopped, or whose accessibility calls never come back, costs no more than the
// capture's own bounds, and a stopped source is sent no keystroke it would act on when resumed.
TEST_F(CaptureSafetyTest, StoppedOrStalledSourceEndsWithinTheDeadline) {
  struct Case {
    const char* name;
    bool stopped;
    bool stallBeforeKeystroke;
    bool stallAfterKeystroke;
    int keystrokes;
    Kind issue;
    // Virtual time from the start of the capture to its outcome, at most.
    Duration endsWithin;
  };
  const std::vector<Case> cases = {
      {"stopped source", true, false, false, 0, Kind::unavailable, 0ms},
      {"accessibility stalls while the target is prepared", false, true, false, 0, Kind::unavailable,
       CopySelectionReader::preparationWait},
      // The keystroke goes out at 0 ms; the menu step at 80 ms stalls until the deadline at 750 ms;
      // the poll after it ends the capture.
      {"accessibility stalls in the menu step", false, false, true, 1, Kind::noSelection, 770ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row<CaptureSafetyTest> t;
    t.app->stopped = c.stopped;
    t.app->copyReaction = SimCopyReaction::never;
    t.desktop.addCopyMenu(t.app);
    t.accessibilityStalled = c.stallBeforeKeystroke;
    if (c.stallAfterKeystroke)
      t.desktop.setKeyEventHook([&t](const SimDesktop::PostedEvent&) { t.accessibilityStalled = true; });
    const MonotonicTime start = t.main.monotonicNow();
    auto outcome = t.capture(/*allowsActivation=*/true);
    ASSERT_TRUE(outcome) << "the capture did not end";
    EXPECT_LE(t.main.monotonicNow() - start, c.endsWithin);
    EXPECT_EQ(outcome->result, SelectionReadResult::issue(c.issue));
    EXPECT_EQ(t.app->copyKeystrokes, c.keystrokes);
    EXPECT_EQ(t.app->menuCopies, 0);
    t.desktop.setKeyEventHook({});
    t.accessibilityStalled = false;
    t.settle();
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

}  // namespace
}  // namespace glossweave
