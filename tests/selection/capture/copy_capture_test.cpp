// Capture timelines on the simulated desktop: when the copy is read, which recovery step runs when,
// and what the user's clipboard holds afterwards.

#include <gtest/gtest.h>

#include "selection/copy_selection_reader.h"
#include "selection/sim_fixture.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Kind = SelectionIssue::Kind;
using testing::SimDesktopFixture;

struct CaptureRun {
  std::optional<SelectionReadOutcome> outcome;
  Duration readAfterKeystroke{};  // from the first posted keystroke to the outcome
  std::vector<SimDesktop::PostedEvent> events;
};

class CopyCaptureTest : public ::testing::Test, public SimDesktopFixture {
 public:
  std::unique_ptr<CopySelectionReader> reader =
      CopySelectionReader::system(desktop.platform(), main, &main, [this] { return desktop.now(); });

  SelectionTarget target() {
    auto reference = std::make_shared<AccessibilityTargetReference>(field, window);
    return SelectionTarget::make(sourceID(), reference);
  }

  // The user's key press in a window of process `pid`.
  void pressIn(std::int32_t pid) {
    InputEvent key{InputEventType::keyDown, 3, 1.0, 0};
    key.processIdentifier = key.receiverProcessIdentifier = pid;
    desktop.userInput(key, true);
  }

  CaptureRun capture(bool allowsActivation, Duration settle = 3s) {
    std::optional<MonotonicTime> keystroke;
    desktop.setKeyEventHook([&](const SimDesktop::PostedEvent&) {
      if (!keystroke) keystroke = main.monotonicNow();
    });
    auto handle = spawn(main, reader->readSelection(target(), allowsActivation));
    CaptureRun run;
    EXPECT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
    if (keystroke) run.readAfterKeystroke = main.monotonicNow() - *keystroke;
    run.outcome = handle.get();
    pass(settle);  // let any late copy land and the clipboard guard end
    desktop.setKeyEventHook({});
    run.events = desktop.postedEvents();
    return run;
  }

  // A reader with the production settings over `pasteboard`.
  std::unique_ptr<CopySelectionReader> readerOver(std::shared_ptr<SelectionPasteboard> pasteboard) {
    auto accessibility = std::make_shared<AccessibilitySelectionReader>(
        desktop.platform().accessibility, desktop.platform().events, desktop.platform().workspace, main);
    Platform platform = desktop.platform();
    return std::make_unique<CopySelectionReader>(
        [accessibility, platform](bool allowsActivation) {
          CopySelectionConfiguration configuration;
          configuration.sourceAccess =
              std::make_shared<SystemCopySourceAccess>(!allowsActivation, *accessibility, platform);
          configuration.timeout = 750ms;
          configuration.pollInterval = 20ms;
          configuration.fallbackRetryDelay = 80ms;
          configuration.lateCopyGrace = 1s;
          return configuration;
        },
        std::move(pasteboard), main);
  }

  void recordMenuPress(const SimElementRef& copyItem, std::optional<MonotonicTime>& pressedAt) {
    auto original = copyItem->onPress;
    copyItem->onPress = [this, original, &pressedAt] {
      if (!pressedAt) pressedAt = main.monotonicNow();
      original();
    };
  }
};

struct Timeline {
  const char* name;
  SimCopyReaction reaction;
  bool frontmost;
  bool allowsActivation;
  bool hasMenu;
  // Expectations.
  std::optional<std::string> text;
  std::optional<Kind> issue;
  Duration readAt;  // from the first keystroke
};

TEST_F(CopyCaptureTest, Timelines) {
  const std::vector<Timeline> table = {
      // Seen at the first poll, read at the second.
      {"copies at once", SimCopyReaction::atOnce, true, true, true, "Hello world", {}, 40ms},
      {"copies at once, must stay frontmost",
       SimCopyReaction::atOnce,
       true,
       false,
       true,
       "Hello world",
       {},
       40ms},
      // The menu step at the first recovery time: 80 ms, or 220 ms when the source must stay in front.
      {"only the Copy menu item copies",
       SimCopyReaction::menuOnly,
       true,
       true,
       true,
       "Hello world",
       {},
       120ms},
      {"only the Copy menu item copies, frontmost",
       SimCopyReaction::menuOnly,
       true,
       false,
       true,
       "Hello world",
       {},
       260ms},
      // Not frontmost: it is brought to the front before anything is asked of it.
      {"copies only while frontmost",
       SimCopyReaction::frontmostOnly,
       false,
       true,
       true,
       "Hello world",
       {},
       40ms},
      // The focused-window step posts a second keystroke at 100 ms; its copy lands after the first
      // was read and is undone too.
      {"copies 110 ms late", SimCopyReaction::afterDelay, true, true, false, "Hello world", {}, 140ms},
      {"never copies", SimCopyReaction::never, true, true, true, {}, Kind::noSelection, 760ms},
      {"never copies, must stay frontmost",
       SimCopyReaction::never,
       true,
       false,
       true,
       {},
       Kind::noSelection,
       800ms},
      {"writes twice", SimCopyReaction::twice, true, true, true, {}, Kind::clipboardUnavailable, 40ms},
  };
  for (const Timeline& row : table) {
    SCOPED_TRACE(row.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->copyReaction = row.reaction;
    t.app->copyDelay = 110ms;
    if (row.hasMenu) t.desktop.addCopyMenu(t.app);
    if (!row.frontmost) t.desktop.bringToFront(t.desktop.ownApplication());
    t.main.runUntilIdle();

    CaptureRun run = t.capture(row.allowsActivation);
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->source, t.sourceID());
    if (row.text) {
      EXPECT_EQ(run.outcome->result, SelectionReadResult::selected(*row.text));
      EXPECT_EQ(run.outcome->textKind, SelectionTextKind::editable);
    } else {
      EXPECT_EQ(run.outcome->result, SelectionReadResult::issue(*row.issue));
    }
    EXPECT_EQ(run.readAfterKeystroke, row.readAt);
    // Whatever happened, the user's clipboard is back, byte for byte, non-text items included.
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
    EXPECT_TRUE(t.desktop.heldPostedKeys().empty());
    for (auto& posted : run.events) {
      EXPECT_EQ(posted.event.flags, ModifierFlag::command);
      EXPECT_EQ(posted.event.sourceUserData, ownEventMarker);
    }
  }
}

TEST_F(CopyCaptureTest, MenuStepRunsAtTheFirstRecoveryTime) {
  app->copyReaction = SimCopyReaction::menuOnly;
  auto copyItem = desktop.addCopyMenu(app);
  std::optional<MonotonicTime> pressedAt;
  recordMenuPress(copyItem, pressedAt);
  std::optional<MonotonicTime> keystroke;
  desktop.setKeyEventHook([&](const SimDesktop::PostedEvent&) {
    if (!keystroke) keystroke = main.monotonicNow();
  });
  auto handle = spawn(main, reader->readSelection(target(), /*allowsActivation=*/false));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  ASSERT_TRUE(pressedAt && keystroke);
  EXPECT_EQ(*pressedAt - *keystroke, 220ms);
  EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
  EXPECT_EQ(app->copyKeystrokes, 1);
  EXPECT_EQ(app->menuCopies, 1);
}

// A recovery step that did something (the Copy menu item pressed) is given the fallback delay to
// bring its copy before the next step posts a second keystroke.
TEST_F(CopyCaptureTest, NextRecoveryStepWaitsTheFallbackDelayAfterAPerformedOne) {
  struct Case {
    const char* name;
    bool allowsActivation;
    Duration fallbackDelay;
  };
  const std::vector<Case> cases = {
      {"may be activated", true, 80ms},
      {"must stay frontmost", false, 220ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->copyReaction = SimCopyReaction::never;
    auto copyItem = t.desktop.addCopyMenu(t.app);
    std::optional<MonotonicTime> pressedAt;
    t.recordMenuPress(copyItem, pressedAt);
    std::vector<MonotonicTime> keyDowns;
    t.desktop.setKeyEventHook([&](const SimDesktop::PostedEvent& posted) {
      if (posted.event.keyDown) keyDowns.push_back(t.main.monotonicNow());
    });
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), c.allowsActivation));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    t.desktop.setKeyEventHook({});
    EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::noSelection));
    ASSERT_TRUE(pressedAt);
    ASSERT_EQ(keyDowns.size(), 2u);
    EXPECT_EQ(*pressedAt - keyDowns[0], c.fallbackDelay);
    EXPECT_EQ(keyDowns[1] - *pressedAt, c.fallbackDelay);
  }
}

// A source behind another window (one of ours) is brought to the front before it is asked anything:
// its focused element shows its selection only there, and a keystroke to a process not in front is
// dropped. One keystroke then copies.
TEST_F(CopyCaptureTest, SourceNotFrontmostIsBroughtForwardBeforeItsKeystroke) {
  app->copyReaction = SimCopyReaction::frontmostOnly;
  desktop.addCopyMenu(app);
  desktop.bringToFront(desktop.ownApplication());
  main.runUntilIdle();
  CaptureRun run = capture(/*allowsActivation=*/true);
  EXPECT_EQ(run.outcome->result, SelectionReadResult::selected("Hello world"));
  EXPECT_EQ(app->activationRequests, 1);
  EXPECT_EQ(app->frontmostRequests, 1);
  EXPECT_EQ(app->menuCopies, 0);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].processIdentifier, sourcePid);
  EXPECT_EQ(run.events[0].recipient, sourcePid);
}

TEST_F(CopyCaptureTest, RefusalsPostNoKeystrokeAndLeaveTheClipboardAlone) {
  struct Case {
    const char* name;
    std::function<void(CopyCaptureTest&)> arrange;
    Kind issue;
    // Refusals found once the target was prepared keep the target's kind.
    SelectionTextKind kind = SelectionTextKind::unknown;
  };
  const std::vector<Case> cases = {
      {"password field", [](CopyCaptureTest& t) { t.field->subrole = "AXSecureTextField"; },
       Kind::protectedContent},
      {"secure keyboard entry", [](CopyCaptureTest& t) { t.desktop.setSecureEventInput(true); },
       Kind::protectedContent},
      {"modifier held past the wait",
       [](CopyCaptureTest& t) { t.desktop.setModifierFlags(ModifierFlag::command); }, Kind::unavailable},
      {"mouse button held past the wait", [](CopyCaptureTest& t) { t.desktop.setPressedMouseButtons(1); },
       Kind::unavailable},
      {"concealed clipboard",
       [](CopyCaptureTest& t) {
         t.userClipboard.push_back(PasteboardItem{{"org.nspasteboard.ConcealedType", ""}});
         t.desktop.writePasteboard(t.userClipboard, otherPid);
       },
       Kind::protectedContent, SelectionTextKind::editable},
      {"password-manager clipboard",
       [](CopyCaptureTest& t) {
         t.userClipboard = {PasteboardItem{{std::string(Pasteboard::plainTextType), "hunter2"},
                                           {"x-kde-passwordManagerHint", "secret"}}};
         t.desktop.writePasteboard(t.userClipboard, otherPid);
       },
       Kind::protectedContent, SelectionTextKind::editable},
      {"no accessibility trust", [](CopyCaptureTest& t) { t.desktop.setTrusted(false); },
       Kind::permissionRequired},
      {"event posting refused", [](CopyCaptureTest& t) { t.desktop.setPostEventAccess(false); },
       Kind::permissionRequired},
      {"source relaunched",
       [](CopyCaptureTest& t) {
         t.desktop.terminate(t.app);
         t.desktop.launch(sourcePid, t.main.wallNow());
       },
       Kind::unavailable},
      {"keyboard events cannot be made",
       [](CopyCaptureTest& t) { t.desktop.setKeyboardEventsCreatable(false); }, Kind::unavailable,
       SelectionTextKind::editable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    c.arrange(t);
    const std::int64_t count = t.desktop.changeCount();
    CaptureRun run = t.capture(true);
    EXPECT_EQ(run.outcome->result, SelectionReadResult::issue(c.issue));
    EXPECT_EQ(run.outcome->textKind, c.kind);
    EXPECT_TRUE(run.events.empty());
    EXPECT_EQ(t.desktop.changeCount(), count);
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

TEST_F(CopyCaptureTest, BriefShiftIsWaitedOutInPollSteps) {
  desktop.setModifierFlags(ModifierFlag::shift | ModifierFlag::capsLock);
  desktop.scheduleModifierFlags(50ms, ModifierFlag::capsLock);  // Caps Lock does not count
  const MonotonicTime start = main.monotonicNow();
  std::optional<MonotonicTime> keystroke;
  desktop.setKeyEventHook([&](const SimDesktop::PostedEvent&) {
    if (!keystroke) keystroke = main.monotonicNow();
  });
  auto handle = spawn(main, reader->readSelection(target(), true));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
  ASSERT_TRUE(keystroke);
  EXPECT_EQ(*keystroke - start, 60ms);  // tested at 0, 20, 40, 60 ms
}

// Held input is waited out for 0.6 s at most: released just before, the copy goes ahead; released
// just after, the capture has already ended without a keystroke.
TEST_F(CopyCaptureTest, HeldInputIsWaitedForSixTenthsOfASecond) {
  struct Case {
    const char* name;
    Duration releasedAt;
    bool copied;
    Duration endedAt;  // from the start of the capture
  };
  const std::vector<Case> cases = {
      {"released before the wait ends", 570ms, true, 620ms},
      {"released after the wait ended", 610ms, false, 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.desktop.setModifierFlags(ModifierFlag::option);
    t.desktop.scheduleModifierFlags(c.releasedAt, 0);
    const MonotonicTime start = t.main.monotonicNow();
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), true));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(t.main.monotonicNow() - start, c.endedAt);
    if (c.copied) {
      EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
    } else {
      EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::unavailable));
      EXPECT_TRUE(t.desktop.postedEvents().empty());
    }
    t.pass(3s);
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

TEST_F(CopyCaptureTest, PermissionWithdrawnWhileInputIsHeld) {
  desktop.setModifierFlags(ModifierFlag::option);
  main.postAfter(30ms, [this] { desktop.setTrusted(false); });
  CaptureRun run = capture(true);
  EXPECT_EQ(run.outcome->result, SelectionReadResult::issue(Kind::permissionRequired));
  EXPECT_TRUE(run.events.empty());
}

TEST_F(CopyCaptureTest, CancelledWhileWaitingForReleasedInput) {
  desktop.setModifierFlags(ModifierFlag::control);
  auto handle = spawn(main, reader->readSelection(target(), true));
  pass(100ms);
  handle.cancel();
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::unavailable));
  EXPECT_TRUE(desktop.postedEvents().empty());
  EXPECT_EQ(desktop.monitorCount(), 0u);
}

TEST_F(CopyCaptureTest, TextChecks) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> copied;
    SelectionReadResult expected;
  };
  const std::vector<Case> cases = {
      {"only white space",
       {testing::userImageItem(), simTextItem(" \n\t ")},
       SelectionReadResult::issue(Kind::noSelection)},
      {"no plain text", {testing::userImageItem()}, SelectionReadResult::issue(Kind::noSelection)},
      {"two text items", {simTextItem("a"), simTextItem("b ")}, SelectionReadResult::selected("a\nb ")},
      {"too long",
       {simTextItem(std::string(200001, 'x'))},
       SelectionReadResult::issue(
           SelectionIssue::invalidSource(TranslationError(TranslationError::Code::sourceTooLong)))},
      {"invalid UTF-8", {simTextItem("\xff\xfe")}, SelectionReadResult::issue(Kind::clipboardUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->copyItems = c.copied;
    CaptureRun run = t.capture(true);
    EXPECT_EQ(run.outcome->result, c.expected);
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

TEST_F(CopyCaptureTest, TwoCapturesAtOnceRunOneAfterTheOther) {
  TaskHandle<std::optional<SelectionReadOutcome>> first;
  std::vector<bool> firstDoneAtKeystroke;
  desktop.setKeyEventHook([&](const SimDesktop::PostedEvent& posted) {
    if (posted.event.keyDown) firstDoneAtKeystroke.push_back(first.isDone());
  });
  first = spawn(main, reader->readSelection(target(), true));
  auto second = spawn(main, reader->readSelection(target(), true));
  main.runUntilIdle();
  EXPECT_TRUE(reader->hasOutstandingCapture());
  ASSERT_TRUE(runVirtualUntil([&] { return second.isDone(); }));
  EXPECT_EQ(firstDoneAtKeystroke, (std::vector<bool>{false, true}));
  EXPECT_EQ(first.get()->result, SelectionReadResult::selected("Hello world"));
  EXPECT_EQ(second.get()->result, SelectionReadResult::selected("Hello world"));
  // Each read copy is looked out for a moment longer, in case a clipboard manager serves it again.
  pass(2s);
  EXPECT_FALSE(reader->hasOutstandingCapture());
  EXPECT_EQ(desktop.monitorCount(), 0u);
}

TEST_F(CopyCaptureTest, CancelledCallerGetsUnavailableOnlyAfterTheWorkEnded) {
  app->copyReaction = SimCopyReaction::never;
  auto handle = spawn(main, reader->readSelection(target(), true));
  pass(50ms);
  EXPECT_EQ(app->copyKeystrokes, 1);
  handle.cancel();
  pass(100ms);
  EXPECT_FALSE(handle.isDone());  // the operation polls on to its time-out
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::unavailable));
  EXPECT_EQ(app->copyKeystrokes, 1);  // no recovery step after the cancellation
}

// The user's clipboard is never lost: wherever the capture gives up after asking for a copy, a copy
// the source makes (late or twice) is undone, also one after a key the user pressed there while it
// still held ours (handled after ours); another program's is kept, and so is the source's once the
// user pressed the copy key there (it may be the user's own copy).
TEST_F(CopyCaptureTest, UserClipboardSurvivesEveryGiveUp) {
  struct Case {
    const char* name;
    std::function<void(CopyCaptureTest&)> arrange;
    Kind issue;
    // Who wrote what the clipboard holds at the end.
    enum class Kept { user, otherProgram, source } kept;
  };
  using Kept = Case::Kept;
  // The source copies 30 ms after our keystroke; the user presses a key there 10 ms after it (the copy
  // key, or another).
  auto pressWhileTheCopyIsOnItsWay = [](bool copyKey) {
    return [copyKey](CopyCaptureTest& t) {
      t.app->copyReaction = SimCopyReaction::afterDelay;
      t.app->copyDelay = 30ms;
      t.desktop.setKeyEventHook([&t, copyKey](const SimDesktop::PostedEvent& posted) {
        if (posted.event.keyDown)
          t.main.postAfter(10ms, [&t, copyKey] {
            InputEvent press{InputEventType::keyDown, 3, 1.0, 0};
            press.copyKey = copyKey;
            t.desktop.userInput(press, true);
          });
      });
    };
  };
  const std::vector<Case> cases = {
      {"copy lands after the time-out",
       [](CopyCaptureTest& t) {
         t.app->copyReaction = SimCopyReaction::afterDelay;
         t.app->copyDelay = 900ms;
       },
       Kind::unavailable, Kept::user},
      {"copy lands after the time-out, then the source ends and takes it along",
       [](CopyCaptureTest& t) {
         t.app->copyReaction = SimCopyReaction::afterDelay;
         t.app->copyDelay = 900ms;
         t.desktop.setPasteboardLostWithOwner(true);
         t.desktop.setKeyEventHook([&t](const SimDesktop::PostedEvent& posted) {
           if (posted.event.keyDown) t.main.postAfter(901ms, [&t] { t.desktop.terminate(t.app); });
         });
       },
       Kind::unavailable, Kept::user},
      {"source writes twice", [](CopyCaptureTest& t) { t.app->copyReaction = SimCopyReaction::twice; },
       Kind::clipboardUnavailable, Kept::user},
      {"source stopped right after the keystroke reached it, resuming after the grace",
       [](CopyCaptureTest& t) {
         // Stopped with the keystroke queued: it copies when it resumes, 2.4 s later.
         t.app->copyReaction = SimCopyReaction::afterDelay;
         t.app->copyDelay = 2500ms;
         t.desktop.setKeyEventHook([&t](const SimDesktop::PostedEvent& posted) {
           if (!posted.event.keyDown) return;
           t.app->stopped = true;
           t.main.postAfter(2400ms, [&t] { t.app->stopped = false; });
         });
       },
       Kind::unavailable, Kept::user},
      {"user types while the copy is on its way", pressWhileTheCopyIsOnItsWay(false),
       // The user's key press ends the capture; the source handles it after our keystroke, so the
       // copy is still ours.
       Kind::unavailable, Kept::user},
      {"user presses the copy key while the copy is on its way", pressWhileTheCopyIsOnItsWay(true),
       // The source's copy may be the user's own: nothing is restored.
       Kind::unavailable, Kept::source},
      {"the user copies in another program while the copy is read",
       [](CopyCaptureTest& t) {
         t.desktop.setPasteboardReadHook([&t] {
           if (t.desktop.ownerProcessIdentifier() != sourcePid) return;
           t.pressIn(otherPid);
           t.desktop.writePasteboard({simTextItem("other program")}, otherPid);
         });
       },
       Kind::clipboardUnavailable, Kept::otherProgram},
      {"the user copies in another program right after the copy",
       [](CopyCaptureTest& t) {
         t.main.postAfter(25ms, [&t] { t.pressIn(otherPid); });
         t.desktop.schedulePasteboardWrite(30ms, {simTextItem("other program")}, otherPid);
       },
       Kind::clipboardUnavailable, Kept::otherProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    c.arrange(t);
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(c.issue));
    // The guard lasts the bounded wait, whatever the source answers to a ping.
    t.pass(12s);
    switch (c.kept) {
      case Kept::user:
        EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
        break;
      case Kept::otherProgram:
        EXPECT_EQ(t.desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("other program")});
        break;
      case Kept::source:
        EXPECT_EQ(t.desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("Hello world")});
        break;
    }
    EXPECT_FALSE(t.reader->hasOutstandingCapture());
  }
}

// A source busy when our keystroke reaches it acts on it late: the clipboard stays guarded until it
// has (it answers the question asked after the keystroke only then), at most the limit, and until
// the user acts in the source; input elsewhere cannot be a copy there. A press counts for where it
// went, whichever window is active, and a modifier alone or Alt+Tab for none. A source that cannot be
// asked is guarded as one that has not answered.
TEST_F(CopyCaptureTest, SourceBusyWithTheKeystrokeIsGuardedUntilItHandledIt) {
  struct Case {
    const char* name;
    Duration busy;  // the copy lands then, after the keystroke
    bool answers;
    std::optional<std::int32_t> userKeyIn;  // a key press of the user's, 1.5 s after the keystroke
    bool userClipboardKept;
    // The press went to another window than the active one (a click into another application while
    // the source is still active), or is a modifier alone or a window manager's shortcut (Alt+Tab).
    std::int32_t receiver = 0;
    bool inert = false;
  };
  const std::vector<Case> cases = {
      {"busy 3 s", 3s, true, {}, true},
      {"busy 3 s, the user types in another application meanwhile", 3s, true, otherPid, true},
      // It handles its input in order: its first copy is still ours.
      {"busy 3 s, the user types in it meanwhile", 3s, true, sourcePid, true},
      {"busy 3 s, where the desktop cannot tell where the user typed", 3s, true, 0, true},
      {"busy past the limit", 15s, true, {}, false},
      {"busy 3 s, and it cannot be asked", 3s, false, {}, true},
      {"busy past the limit, and it cannot be asked", 15s, false, {}, false},
      {"busy 3 s, the user presses in another application while the source is still active", 3s, true,
       sourcePid, true, otherPid},
      {"busy 3 s, the user presses in it while another is active", 3s, true, otherPid, true, sourcePid},
      {"busy 3 s, the user presses Alt+Tab", 3s, true, sourcePid, true, sourcePid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->copyReaction = SimCopyReaction::afterDelay;
    t.app->copyDelay = c.busy;
    t.app->answersQuestions = c.answers;
    if (c.userKeyIn) {
      t.desktop.setKeyEventHook([&t, &c, pid = *c.userKeyIn](const SimDesktop::PostedEvent& posted) {
        if (!posted.event.keyDown) return;
        t.main.postAfter(1500ms, [&t, &c, pid] {
          InputEvent key{InputEventType::keyDown, 3, 1.0, 0};
          key.processIdentifier = pid;
          key.receiverProcessIdentifier = c.receiver;
          key.inertKey = c.inert;
          t.desktop.userInput(key, true);
        });
      });
    }
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    // One that has not answered did not respond in time; one that cannot be asked shows nothing.
    EXPECT_EQ(handle.get()->result,
              SelectionReadResult::issue(c.answers ? Kind::unavailable : Kind::noSelection));
    t.pass(c.busy + 3s);
    EXPECT_GE(t.app->copies, 1);
    if (c.userClipboardKept)
      EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
    else
      EXPECT_EQ(t.desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("Hello world")});
    // One that cannot be asked is guarded until the limit.
    if (!c.answers) t.pass(12s);
    EXPECT_FALSE(t.reader->hasOutstandingCapture());
    t.desktop.setKeyEventHook({});
  }
}

// What the user copies while a source given up on is still busy with our keystroke is the user's
// content from then on: the source's late copy puts it back, whoever wrote it (another program, the
// popup's own Copy), whether or not the source can be asked, and however early it answers a ping
// (a toolkit that answers before it handled the key queued ahead of the question).
TEST_F(CopyCaptureTest, TheUsersNewerCopyStaysWhenTheSourceWakes) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> newerWriter;  // writes "newer" 1.5 s after the keystroke
    bool answers = true;
    bool answersEarly = false;
  };
  const std::vector<Case> cases = {
      {"another program copies meanwhile", otherPid},
      {"another program copies meanwhile, and the source cannot be asked", otherPid, false},
      {"this program copies meanwhile (the popup's Copy)", SimDesktop::defaultOwnProcessIdentifier},
      {"the source answers pings before it handles the key", std::nullopt, true, true},
      {"the source answers pings early, and another program copies meanwhile", otherPid, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->copyReaction = SimCopyReaction::afterDelay;
    t.app->copyDelay = 3s;
    t.app->answersQuestions = c.answers;
    t.app->answersEarly = c.answersEarly;
    if (c.newerWriter) {
      t.desktop.setKeyEventHook([&t, writer = *c.newerWriter](const SimDesktop::PostedEvent& posted) {
        if (!posted.event.keyDown) return;
        t.main.postAfter(1500ms, [&t, writer] { t.desktop.writePasteboard({simTextItem("newer")}, writer); });
      });
    }
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    const bool unanswered = c.answers && !c.answersEarly;
    EXPECT_EQ(handle.get()->result,
              SelectionReadResult::issue(unanswered ? Kind::unavailable : Kind::noSelection));
    t.desktop.setKeyEventHook({});
    t.pass(5s);
    // One that answered early was asked again by a recovery step: it copies twice.
    EXPECT_EQ(t.app->copies, c.answersEarly ? 2 : 1);
    if (c.newerWriter)
      EXPECT_EQ(t.desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("newer")});
    else
      EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
    t.pass(12s);
    EXPECT_FALSE(t.reader->hasOutstandingCapture());
  }
}

// A clipboard manager that owns every copy: each content another process writes is written again as
// its own, at once and `again` later, as managers that keep copies alive after their program exits do.
// One that claims `claimAfter` later reads at once and writes what it read then, as managers slowed
// between their read and their claim do; it looks at nothing meanwhile, and afterwards finds itself the
// owner.
class TakingOverManager {
 public:
  static constexpr std::int32_t pid = 5150;
  TakingOverManager(CopyCaptureTest& t, Duration again, Duration claimAfter = Duration::zero(),
                    bool textAlone = false)
      : t_(t), again_(again), claimAfter_(claimAfter), textAlone_(textAlone), seen_(t.desktop.changeCount()) {
    // It says so, as managers on X11 do by owning CLIPBOARD_MANAGER.
    t_.desktop.setClipboardManager(pid);
    tick();
  }
  ~TakingOverManager() { *alive_ = false; }

 private:
  void own(const std::vector<PasteboardItem>& items) {
    t_.desktop.writePasteboard(items, pid);
    t_.main.postAfter(again_, [this, alive = alive_, items] {
      if (*alive && t_.desktop.ownerProcessIdentifier() == std::optional<std::int32_t>(pid))
        t_.desktop.writePasteboard(items, pid);
    });
  }
  void tick() {
    const std::int64_t count = t_.desktop.changeCount();
    if (!claiming_ && count != seen_ &&
        t_.desktop.ownerProcessIdentifier() != std::optional<std::int32_t>(pid)) {
      std::vector<PasteboardItem> items = t_.desktop.pasteboardItems();
      // One that keeps text alone serves every content as its plain text.
      if (textAlone_ && !items.empty())
        for (const PasteboardRepresentation& representation : items.front())
          if (representation.type == Pasteboard::plainTextType) items = {simTextItem(representation.data)};
      if (!items.empty() && claimAfter_ == Duration::zero()) {
        own(items);
      } else if (!items.empty()) {
        claiming_ = true;
        t_.main.postAfter(claimAfter_, [this, alive = alive_, items] {
          if (!*alive) return;
          own(items);
          claiming_ = false;
          seen_ = t_.desktop.changeCount();
        });
      }
    }
    if (!claiming_) seen_ = t_.desktop.changeCount();
    t_.main.postAfter(1ms, [this, alive = alive_] {
      if (*alive) tick();
    });
  }

  CopyCaptureTest& t_;
  Duration again_;
  Duration claimAfter_;
  bool textAlone_;
  std::int64_t seen_;
  bool claiming_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// With a manager that owns every copy, a write carrying what the source has just copied is the
// source's copy, whoever serves it: a quick source is read and the user's clipboard put back, a busy
// source's late copy is undone, and input in this program or on the bare desktop changes nothing. The
// user's own copy in another application, with a press there, stands.
TEST_F(CopyCaptureTest, ClipboardManagerTakingEveryCopyOverLosesNothing) {
  struct Case {
    const char* name;
    Duration copyDelay;
    std::optional<std::int32_t> pressIn;  // a press 100 ms after the keystroke, where it went
    bool userCopiesElsewhere = false;     // 1.5 s after the keystroke, with a press there
    SelectionReadResult result = SelectionReadResult::selected("Hello world");
    bool switchesAway = false;      // another application comes to the front as the copy lands
    bool cancelsAsItLands = false;  // the capture is cancelled (a quit, the tray menu) as the copy lands
  };
  const std::vector<Case> cases = {
      {"a quick source", 0ms},
      {"a source copying in 400 ms", 400ms},
      {"a source copying in 400 ms, a second click on this program's icon meanwhile", 400ms,
       SimDesktop::defaultOwnProcessIdentifier},
      {"a source copying in 400 ms, a click on the bare desktop meanwhile", 400ms, InputEvent::noApplication},
      {"a source copying in 400 ms, a click into another application meanwhile", 400ms, otherPid},
      {"a source copying in 400 ms, a click in the manager's own window meanwhile", 400ms,
       TakingOverManager::pid},
      {"a source busy 3 s", 3s, std::nullopt, false, SelectionReadResult::issue(Kind::noSelection)},
      {"a source busy 3 s, the user copies in another application meanwhile", 3s, std::nullopt, true,
       SelectionReadResult::issue(Kind::noSelection)},
      // The capture gives up on a copy that landed: what it put back is guarded too.
      {"a source copying in 400 ms, another application in front as it lands", 400ms, std::nullopt, false,
       SelectionReadResult::issue(Kind::unavailable), true},
      {"a source copying in 400 ms, the capture cancelled as it lands", 400ms, std::nullopt, false,
       SelectionReadResult::issue(Kind::unavailable), false, true},
  };
  struct Manager {
    Duration again;
    Duration claimAfter = Duration::zero();
  };
  for (const Manager& m : {Manager{5ms}, Manager{25ms}, Manager{5ms, 100ms}, Manager{5ms, 400ms}}) {
    const Duration again = m.again;
    for (const Case& c : cases) {
      auto ms = [](Duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      SCOPED_TRACE(std::string(c.name) + ", the manager claiming " + ms(m.claimAfter) +
                   " ms after its read and owning again after " + ms(again) + " ms");
      struct Row : CopyCaptureTest {
        void TestBody() override {}
      } t;
      t.app->answersQuestions = false;
      t.app->copyReaction = c.copyDelay > 0ms ? SimCopyReaction::afterDelay : SimCopyReaction::atOnce;
      t.app->copyDelay = c.copyDelay;
      TakingOverManager manager(t, again, m.claimAfter);
      t.pass(m.claimAfter + 50ms);  // the manager takes the user's clipboard over too
      const std::vector<PasteboardItem> users = t.desktop.pasteboardItems();
      auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
      t.desktop.setKeyEventHook([&t, &c, &handle](const SimDesktop::PostedEvent& posted) {
        if (!posted.event.keyDown || posted.event.sourceUserData != ownEventMarker) return;
        if (c.pressIn)
          t.main.postAfter(100ms, [&t, &c] {
            InputEvent press{InputEventType::leftMouseDown, 3, 1.0, 0};
            press.processIdentifier = sourcePid;
            press.receiverProcessIdentifier = *c.pressIn;
            t.desktop.userInput(press, true);
          });
        if (c.userCopiesElsewhere)
          t.main.postAfter(1500ms, [&t] {
            t.pressIn(otherPid);
            t.desktop.writePasteboard({simTextItem("newer")}, otherPid);
          });
        if (c.switchesAway)
          t.main.postAfter(c.copyDelay + 1ms,
                           [&t] { t.desktop.bringToFront(t.desktop.launch(otherPid, std::nullopt)); });
        if (c.cancelsAsItLands) t.main.postAfter(c.copyDelay + 5ms, [&handle] { handle.cancel(); });
      });
      ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
      t.desktop.setKeyEventHook({});
      EXPECT_EQ(handle.get()->result, c.result);
      t.pass(14s);
      EXPECT_EQ(t.app->copies, 1);
      EXPECT_EQ(t.desktop.pasteboardItems(),
                c.userCopiesElsewhere ? std::vector<PasteboardItem>{simTextItem("newer")} : users);
      EXPECT_FALSE(t.reader->hasOutstandingCapture());
    }
  }
}

// A second capture while a manager's late claim of the first capture's copy is still to come: the
// claim lands while the second capture waits for its own copy, and is that earlier copy (its text
// tells), put back at once rather than saved as the user's new content.
TEST_F(CopyCaptureTest, AManagersLateClaimOfAnEarlierCopyDuringTheNextCaptureIsPutBack) {
  // It claims 600 ms after its read: well after the first capture put the user's content back.
  TakingOverManager manager(*this, 5ms, 600ms);
  pass(650ms);  // the manager takes the user's clipboard over too
  const std::vector<PasteboardItem> users = desktop.pasteboardItems();
  app->copyReaction = SimCopyReaction::atOnce;
  auto first = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return first.isDone(); }));
  EXPECT_EQ(first.get()->result, SelectionReadResult::selected("Hello world"));
  // The next capture's source takes 700 ms to copy: the manager's claim of the first copy comes first.
  app->copyReaction = SimCopyReaction::afterDelay;
  app->copyDelay = 700ms;
  app->answersQuestions = false;
  auto second = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return second.isDone(); }));
  EXPECT_EQ(second.get()->result, SelectionReadResult::selected("Hello world"));
  pass(14s);
  EXPECT_EQ(desktop.pasteboardItems(), users);
}

// The user's clipboard holds the very text then selected, with HTML beside it, and a manager that
// keeps text alone claims each copy 400 ms late (also what was put back): its claim of the copy is put
// back over once, as its types tell, and the clipboard then settles with the user's text rather than
// being traded back and forth.
TEST_F(CopyCaptureTest, ALateManagerKeepingTextAloneOverTheUsersSameTextSettles) {
  const std::vector<PasteboardItem> users = {
      {PasteboardRepresentation{std::string(Pasteboard::plainTextType), "Hello world", {}},
       PasteboardRepresentation{"text/html", "<b>Hello world</b>", {}}}};
  desktop.writePasteboard(users, otherPid);
  TakingOverManager manager(*this, 5ms, 400ms, true);
  app->copyReaction = SimCopyReaction::atOnce;
  const std::int64_t before = desktop.changeCount();
  auto handle = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
  pass(8s);
  const std::int64_t settled = desktop.changeCount();
  pass(5s);
  EXPECT_EQ(desktop.changeCount(), settled) << "the clipboard is still traded";
  ASSERT_FALSE(desktop.pasteboardItems().empty());
  EXPECT_EQ(desktop.pasteboardItems().front().front().data, "Hello world");
  // The capture's put-back, and one over the manager's late claim of the copy.
  int putBacks = 0;
  for (std::int64_t generation = before + 1; generation <= settled; ++generation)
    if (auto write = desktop.writeOf(generation); write && write->own) ++putBacks;
  EXPECT_LE(putBacks, 2);
}

// A clipboard manager that handles each change in its turn serves the copy again after each put-back,
// each time within the grace after the one before, and the later ones long after the grace after the
// copy landed: the watch looks out for it again after each put-back, and the user's clipboard stays.
TEST_F(CopyCaptureTest, ACopyServedAgainAfterEachPutBackIsPutBackEachTime) {
  desktop.setClipboardManager(TakingOverManager::pid);
  app->copyReaction = SimCopyReaction::atOnce;
  auto handle = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
  for (int served = 1; served <= 4; ++served) {
    SCOPED_TRACE("served again " + std::to_string(served) + " times");
    pass(800ms);
    desktop.writePasteboard({simTextItem("Hello world")}, TakingOverManager::pid);
    pass(100ms);
    EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
  }
  pass(5s);
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
  EXPECT_FALSE(reader->clipboardMayStillChange());
}

// A source that is itself a clipboard manager owning every copy: it takes its copy back 20 ms after
// anything else owns the clipboard, for ever. The user's content is put back over it a bounded number
// of times, and then the copy stands: nothing trades the clipboard back and forth without end.
TEST_F(CopyCaptureTest, ASourceThatTakesItsCopyBackForEverIsNotTradedWithWithoutEnd) {
  app->copyReaction = SimCopyReaction::afterDelay;
  app->copyDelay = 400ms;
  app->answersQuestions = false;
  auto alive = std::make_shared<bool>(true);
  std::function<void()> tick = [this, alive, &tick] {
    if (!*alive) return;
    if (app->copies > 0 && desktop.ownerProcessIdentifier() != std::optional<std::int32_t>(sourcePid))
      main.postAfter(20ms, [this, alive] {
        if (*alive && desktop.ownerProcessIdentifier() != std::optional<std::int32_t>(sourcePid))
          desktop.writePasteboard({simTextItem("Hello world")}, sourcePid);
      });
    main.postAfter(25ms, tick);
  };
  tick();
  auto handle = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  pass(10s);
  const std::int64_t settled = desktop.changeCount();
  pass(10s);
  EXPECT_EQ(desktop.changeCount(), settled) << "the clipboard is still traded";
  EXPECT_FALSE(reader->clipboardMayStillChange());
  *alive = false;
}

// The user's content changing owner while it is saved: a manager owning it again (as managers that own
// every copy do a moment after their first claim, here of what an earlier capture just put back) serves
// the same content, which is saved again and read around; the user's own copy elsewhere, with a press
// there, ends the capture before anything is asked of the source and stands.
TEST_F(CopyCaptureTest, TheUsersContentChangingOwnerWhileItIsSaved) {
  struct Case {
    const char* name;
    bool usersCopyElsewhere;
    SelectionReadResult result;
  };
  for (const Case& c :
       {Case{"the manager owning it again", false, SelectionReadResult::selected("Hello world")},
        Case{"the user copying elsewhere", true, SelectionReadResult::issue(Kind::clipboardUnavailable)}}) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.desktop.writePasteboard(t.userClipboard, TakingOverManager::pid);
    const std::vector<PasteboardItem> newer{simTextItem("newer")};
    bool changed = false;
    t.desktop.setPasteboardReadHook([&] {
      if (std::exchange(changed, true)) return;
      if (c.usersCopyElsewhere) {
        t.pressIn(otherPid);
        t.desktop.writePasteboard(newer, otherPid);
      } else {
        t.desktop.writePasteboard(t.userClipboard, TakingOverManager::pid);
      }
    });
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), true));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    t.desktop.setPasteboardReadHook({});
    EXPECT_TRUE(changed);
    EXPECT_EQ(handle.get()->result, c.result);
    t.pass(3s);
    EXPECT_EQ(t.app->copyKeystrokes, c.usersCopyElsewhere ? 0 : 1);
    EXPECT_EQ(t.desktop.pasteboardItems(), c.usersCopyElsewhere ? newer : t.userClipboard);
    EXPECT_FALSE(t.reader->hasOutstandingCapture());
  }
}

// The user's own copy in a source that cannot be asked whether it handled our keystroke (Tk, Swing)
// stands: a copy key typed into it, while it is busy with ours (it may make one copy of both) or after
// a capture that said nothing was selected there, makes its copy the user's; and the user's next click
// on the icon reads it.
TEST_F(CopyCaptureTest, TheUsersOwnCopyInASourceThatCannotBeAskedStands) {
  struct Case {
    const char* name;
    bool busy;  // busy 3 s with the keystroke; otherwise it copies nothing (nothing selected)
  };
  for (const Case& c :
       {Case{"Ctrl+C in the busy source", true}, Case{"a copy after nothing selected", false}}) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->answersQuestions = false;
    t.app->copyReaction = c.busy ? SimCopyReaction::afterDelay : SimCopyReaction::never;
    t.app->copyDelay = 3s;
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::noSelection));
    // The user selects and copies in the source, a second after the capture ended: the busy source
    // copies once, at 3 s, for both keystrokes.
    t.pass(1s);
    InputEvent copyKey{InputEventType::keyDown, 3, 1.0, 0};
    copyKey.processIdentifier = copyKey.receiverProcessIdentifier = sourcePid;
    copyKey.copyKey = true;
    t.desktop.userInput(copyKey, true);
    if (!c.busy) t.desktop.writePasteboard({simTextItem("mine")}, sourcePid);
    t.pass(5s);
    EXPECT_EQ(t.desktop.pasteboardItems(),
              std::vector<PasteboardItem>{simTextItem(c.busy ? "Hello world" : "mine")});
    if (c.busy) continue;
    // A click on the icon a moment later reads the source: it is not taken to hold our keystroke.
    t.app->copyReaction = SimCopyReaction::atOnce;
    auto again = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return again.isDone(); }));
    EXPECT_EQ(again.get()->result, SelectionReadResult::selected("Hello world"));
  }
}

// A busy source that answers pings early gets a further request from the capture: each request may
// bring a copy once it wakes, however far apart, and each is undone; the guard waits for the last as
// for the first.
TEST_F(CopyCaptureTest, EachRequestsLateCopyIsUndone) {
  for (Duration apart : {Duration(500ms), Duration(1500ms), Duration(4s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(apart).count());
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    // It answers the question after the keystroke at once, and copies for each request only once it
    // wakes: the first 3 s after the keystroke, the second `apart` later.
    t.app->copyReaction = SimCopyReaction::never;
    bool keyed = false;
    t.desktop.setKeyEventHook([&t, &keyed, apart](const SimDesktop::PostedEvent& posted) {
      if (!posted.event.keyDown || std::exchange(keyed, true)) return;
      t.main.postAfter(3s, [&t] { t.desktop.writePasteboard({simTextItem("Hello world")}, sourcePid); });
      t.main.postAfter(3s + apart,
                       [&t] { t.desktop.writePasteboard({simTextItem("Hello world")}, sourcePid); });
    });
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    t.desktop.setKeyEventHook({});
    t.pass(3s + apart + 2s);
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
    t.pass(12s);
    EXPECT_FALSE(t.reader->hasOutstandingCapture());
  }
}

// Input that does not go to the source during a capture (a click elsewhere, such as the second click
// of a double click on the tray icon, a key in another window, Alt+Tab, a modifier alone) is not the
// user acting there: the capture reads the source's copy and puts the user's clipboard back. A copy
// the user makes elsewhere before the source's is the user's content from then on. A key in the
// source ends the capture, and the clipboard still comes back.
TEST_F(CopyCaptureTest, InputElsewhereDuringACaptureKeepsTheClipboard) {
  struct Case {
    const char* name;
    InputEventType type;
    std::int32_t receiver;
    bool inert = false;
    bool copiesElsewhere = false;
    bool inSource = false;
  };
  const std::vector<Case> cases = {
      {"a click on the bare desktop", InputEventType::leftMouseDown, InputEvent::noApplication},
      {"a click on this program's tray icon", InputEventType::leftMouseDown,
       SimDesktop::defaultOwnProcessIdentifier},
      {"a key in another window", InputEventType::keyDown, otherPid},
      {"Shift alone", InputEventType::keyDown, sourcePid, true},
      {"Ctrl+C in another application", InputEventType::keyDown, otherPid, false, true},
      {"a key in the source", InputEventType::keyDown, sourcePid, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->copyReaction = SimCopyReaction::afterDelay;
    t.app->copyDelay = 400ms;
    t.app->answersQuestions = false;
    t.desktop.setKeyEventHook([&t, &c](const SimDesktop::PostedEvent& posted) {
      if (!posted.event.keyDown || posted.event.sourceUserData != ownEventMarker) return;
      t.main.postAfter(100ms, [&t, &c] {
        InputEvent press{c.type, 3, 1.0, 0};
        press.processIdentifier = sourcePid;  // the source is still the active application
        press.receiverProcessIdentifier = c.receiver;
        press.inertKey = c.inert;
        t.desktop.userInput(press, true);
        if (c.copiesElsewhere) t.desktop.writePasteboard({simTextItem("copied elsewhere")}, otherPid);
      });
    });
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    t.desktop.setKeyEventHook({});
    t.pass(12s);
    if (c.inSource) {
      // The capture ends; the source, still holding our keystroke, handles the key after it: its copy
      // is ours, and is undone.
      EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::unavailable));
      EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
    } else if (c.copiesElsewhere) {
      EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
      EXPECT_EQ(t.desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("copied elsewhere")});
    } else {
      EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
      EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
    }
    EXPECT_EQ(t.app->copyKeystrokes, 1);
    EXPECT_FALSE(t.reader->hasOutstandingCapture());
  }
}

// A clipboard manager that takes every copy over (it owns the clipboard a moment after the source)
// is no copy of the user's while the user did nothing elsewhere: the source's text is read from it,
// and the user's clipboard goes back.
TEST_F(CopyCaptureTest, ClipboardManagerTakingTheCopyOverIsReadAsTheSourcesCopy) {
  static constexpr std::int32_t managerPid = 888;
  app->copyReaction = SimCopyReaction::afterDelay;
  // Both writes fall between two polls.
  app->copyDelay = 105ms;
  desktop.setKeyEventHook([this](const SimDesktop::PostedEvent& posted) {
    if (!posted.event.keyDown) return;
    main.postAfter(106ms, [this] { desktop.writePasteboard({simTextItem("Hello world")}, managerPid); });
  });
  auto handle = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  desktop.setKeyEventHook({});
  EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
  pass(12s);
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
}

// A source that takes 400 ms to copy, and cannot be asked when it has handled the key (Swing, Tk):
// it gets no second copy request while it may still hold the first, so that it is not busy again
// just when its copy is read. Read twice in a row; quitting waits afterwards only for the grace in
// which a clipboard manager may serve the copy again, not for the source.
TEST_F(CopyCaptureTest, SlowSourceIsReadWithoutASecondRequest) {
  app->copyReaction = SimCopyReaction::afterDelay;
  app->copyDelay = 400ms;
  app->answersQuestions = false;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int keystrokes = app->copyKeystrokes;
    auto handle = spawn(main, reader->readSelection(target(), false));
    ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
    EXPECT_EQ(app->copyKeystrokes, keystrokes + 1);
    EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
    EXPECT_TRUE(reader->clipboardMayStillChange());
    pass(1s);
    EXPECT_FALSE(reader->clipboardMayStillChange());
  }
}

// A source in front still copying a large selection when a recovery step comes, having answered the
// question after the keystroke early (Qt queues the key and answers at once): on a desktop where
// keystrokes reach the focus only (X11), it gets no second keystroke, which would only repeat the
// first and keep it busy while its copy is read. Where it does get a second request (its Copy menu
// item), its second copy is ours too: the newer one is waited for, read, and put back.
TEST_F(CopyCaptureTest, SourceStillCopyingWhenARecoveryStepComesIsReadOnce) {
  struct Case {
    const char* name;
    bool keysGoToTheFocus;
    bool hasMenu;
    int keystrokes;
    int copies;
    Duration copyDelay = 150ms;
  };
  const std::vector<Case> cases = {
      {"keystrokes reach the focus only", true, false, 1, 1},
      // The menu's copy at 80 ms, the keystroke's at 110 ms, between two polls.
      {"its Copy menu item is pressed too", true, true, 1, 2, 110ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.desktop.setProcessPostsNeedFrontmost(c.keysGoToTheFocus);
    if (c.hasMenu) t.desktop.addCopyMenu(t.app);
    t.app->copyReaction = SimCopyReaction::afterDelay;
    t.app->copyDelay = c.copyDelay;
    t.app->answersEarly = true;
    // A source that may be activated: the first recovery step comes 80 ms after the keystroke.
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), true));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.get()->result, SelectionReadResult::selected("Hello world"));
    t.pass(12s);
    EXPECT_EQ(t.app->copyKeystrokes, c.keystrokes);
    EXPECT_EQ(t.app->copies, c.copies);
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

// A source given up on while it holds our keystroke is expected to copy still, and quitting waits
// for it; once its late copy has landed and been put back, only a clipboard manager serving it again
// is, for the grace after it landed, and a new capture of it runs at once.
TEST_F(CopyCaptureTest, LateCopyIsExpectedUntilItLanded) {
  app->copyReaction = SimCopyReaction::afterDelay;
  app->copyDelay = 2s;
  app->answersQuestions = false;
  auto first = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return first.isDone(); }));
  EXPECT_EQ(first.get()->result, SelectionReadResult::issue(Kind::noSelection));
  EXPECT_TRUE(reader->clipboardMayStillChange());
  pass(1500ms);
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
  pass(1s);
  EXPECT_FALSE(reader->clipboardMayStillChange());
  app->copyDelay = 100ms;
  auto again = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return again.isDone(); }));
  EXPECT_EQ(again.get()->result, SelectionReadResult::selected("Hello world"));
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
}

// A source given up on is waited for by a quit (within the quit's own bound) for as long as the guard
// waits for it, whatever it answered: toolkits answer the question after the keystroke before they
// handle the key queued ahead of it, and a copy landing after the program is gone stays. Past the
// guard's bounded wait, nothing more is expected of it.
TEST_F(CopyCaptureTest, AQuitWaitsForASourceWhileTheGuardDoesWhateverItAnswered) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "it answers the question after the keystroke" : "it cannot be asked");
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.app->copyReaction = SimCopyReaction::never;
    t.app->answersQuestions = answers;
    auto handle = spawn(t.main, t.reader->readSelection(t.target(), false));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::noSelection));
    t.pass(1100ms);
    EXPECT_TRUE(t.reader->clipboardMayStillChange());
    t.pass(10s);
    EXPECT_FALSE(t.reader->clipboardMayStillChange());
    EXPECT_EQ(t.desktop.pasteboardItems(), t.userClipboard);
  }
}

// A source stopped with the keystroke queued keeps the clipboard guarded for as long as it stays
// stopped. A newer capture of it ends at once without a keystroke (it would only queue behind the
// first) and leaves the guard on. Newer captures of another source run at once and leave the guard
// on too, even when the stopped source's copy lands in the middle of one: between its keystroke and
// its own copy.
TEST_F(CopyCaptureTest, SourceThatStaysStoppedKeepsItsGuardWhileNewerCapturesRun) {
  app->copyReaction = SimCopyReaction::afterDelay;
  app->copyDelay = 12s;  // once resumed (its copy lands 12 s after the keystroke)
  desktop.setKeyEventHook([this](const SimDesktop::PostedEvent& posted) {
    if (posted.event.keyDown) app->stopped = true;
  });
  auto first = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return first.isDone(); }));
  EXPECT_EQ(first.get()->result, SelectionReadResult::issue(Kind::unavailable));
  desktop.setKeyEventHook({});
  pass(5s);
  EXPECT_TRUE(reader->hasOutstandingCapture());

  // The same source again.
  const std::size_t keystrokes = desktop.postedEvents().size();
  auto again = spawn(main, reader->readSelection(target(), false));
  main.runUntilIdle();
  ASSERT_TRUE(again.isDone());
  EXPECT_EQ(again.get()->result, SelectionReadResult::issue(Kind::unavailable));
  EXPECT_EQ(desktop.postedEvents().size(), keystrokes);
  pass(5s);
  EXPECT_TRUE(reader->hasOutstandingCapture());
  // It resumes and copies: the guard puts the user's clipboard back.
  app->stopped = false;
  pass(3s);
  EXPECT_EQ(app->copies, 1);
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
  EXPECT_FALSE(reader->hasOutstandingCapture());

  // Stopped again with a keystroke queued, then another source is captured, twice.
  desktop.setKeyEventHook([this](const SimDesktop::PostedEvent& posted) {
    if (posted.event.keyDown) app->stopped = true;
  });
  auto third = spawn(main, reader->readSelection(target(), false));
  ASSERT_TRUE(runVirtualUntil([&] { return third.isDone(); }));
  pass(5s);
  EXPECT_TRUE(reader->hasOutstandingCapture());
  auto other = desktop.launch(888, main.wallNow() - 1h);
  other->copyReaction = SimCopyReaction::afterDelay;
  other->copyDelay = 60ms;
  auto otherWindow = desktop.addWindow(other);
  auto otherField = desktop.addElement(other, otherWindow, "AXTextField");
  desktop.focus(other, otherField);
  desktop.select(otherField, "Other words", {{0, 11}});
  desktop.bringToFront(other);
  auto reference = std::make_shared<AccessibilityTargetReference>(otherField, otherWindow);
  const SelectionTarget otherTarget =
      SelectionTarget::make(SourceApplicationID{888, *other->launch}, reference);
  // The stopped source's copy lands 20 ms after the other's keystroke, before the other's own copy.
  bool landedMidway = false;
  desktop.setKeyEventHook([this, &landedMidway](const SimDesktop::PostedEvent& posted) {
    if (!posted.event.keyDown || posted.recipient != 888 || landedMidway) return;
    landedMidway = true;
    main.postAfter(20ms, [this] { desktop.writePasteboard({simTextItem("Hello world")}, sourcePid); });
  });
  for (int capture = 0; capture < 2; ++capture) {
    SCOPED_TRACE(capture);
    auto newer = spawn(main, reader->readSelection(otherTarget, false));
    EXPECT_TRUE(runVirtualUntil([&] { return newer.isDone(); }, 1100ms));
    EXPECT_EQ(newer.get()->result, SelectionReadResult::selected("Other words"));
    pass(2s);
    EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
    EXPECT_TRUE(reader->hasOutstandingCapture());
  }
  EXPECT_TRUE(landedMidway);
  desktop.setKeyEventHook({});
  // The first source resumes and its queued copy lands: undone too.
  app->stopped = false;
  pass(6s);
  EXPECT_EQ(app->copies, 2);
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
  pass(2s);
  EXPECT_FALSE(reader->hasOutstandingCapture());
  EXPECT_EQ(desktop.monitorCount(), 0u);
}

// The system pasteboard of the reader, with another program writing to the clipboard the moment
// the user's content has been saved.
class WriteAfterSnapshot final : public SelectionPasteboard {
 public:
  WriteAfterSnapshot(std::shared_ptr<SelectionPasteboard> inner, std::function<void()> write)
      : inner_(std::move(inner)), write_(std::move(write)) {}
  std::int64_t changeCount() override { return inner_->changeCount(); }
  SelectionClipboardSnapshot snapshot() override { return inner_->snapshot(); }
  std::optional<std::string> text(std::int64_t changeCount) override { return inner_->text(changeCount); }
  Task<SelectionClipboardSnapshot> readSnapshot() override {
    SelectionClipboardSnapshot saved = co_await inner_->readSnapshot();
    write_();
    co_return saved;
  }
  bool restore(const SelectionClipboardSnapshot& snapshot, std::int64_t replacing) override {
    return inner_->restore(snapshot, replacing);
  }
  std::optional<std::int32_t> ownerProcessIdentifier() override { return inner_->ownerProcessIdentifier(); }

 private:
  std::shared_ptr<SelectionPasteboard> inner_;
  std::function<void()> write_;
};

// A clipboard that changed after it was saved and before the keystroke: the saved content is no
// longer the user's, so no copy is asked for and the new content stays.
TEST_F(CopyCaptureTest, ClipboardWrittenBetweenTheSnapshotAndTheKeystrokeEndsTheCapture) {
  auto pasteboard = std::make_shared<WriteAfterSnapshot>(
      std::make_shared<SystemSelectionPasteboard>(desktop.platform().pasteboard,
                                                  [this] { return desktop.now(); }),
      [this] { desktop.writePasteboard({simTextItem("other program")}, otherPid); });
  auto writtenUnder = readerOver(pasteboard);
  auto handle = spawn(main, writtenUnder->readSelection(target(), true));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get()->result, SelectionReadResult::issue(Kind::clipboardUnavailable));
  pass(3s);
  EXPECT_TRUE(desktop.postedEvents().empty());
  EXPECT_EQ(app->copyKeystrokes, 0);
  EXPECT_EQ(desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("other program")});
}

// The system pasteboard of the reader, noting where the bytes of the saved clipboard lie and where
// the bytes of each snapshot handed to restore() lie.
class BufferWatchingPasteboard final : public SelectionPasteboard {
 public:
  explicit BufferWatchingPasteboard(std::shared_ptr<SelectionPasteboard> inner) : inner_(std::move(inner)) {}
  std::int64_t changeCount() override { return inner_->changeCount(); }
  SelectionClipboardSnapshot snapshot() override { return inner_->snapshot(); }
  std::optional<std::string> text(std::int64_t changeCount) override { return inner_->text(changeCount); }
  Task<SelectionClipboardSnapshot> readSnapshot() override {
    SelectionClipboardSnapshot saved = co_await inner_->readSnapshot();
    read = buffersOf(saved);
    co_return std::move(saved);
  }
  bool restore(const SelectionClipboardSnapshot& snapshot, std::int64_t replacing) override {
    restored.push_back(buffersOf(snapshot));
    return inner_->restore(snapshot, replacing);
  }
  std::optional<std::int32_t> ownerProcessIdentifier() override { return inner_->ownerProcessIdentifier(); }

  std::vector<const void*> read;
  std::vector<std::vector<const void*>> restored;

 private:
  static std::vector<const void*> buffersOf(const SelectionClipboardSnapshot& snapshot) {
    std::vector<const void*> buffers;
    for (const auto& item : snapshot.items)
      for (const auto& representation : item) buffers.push_back(representation.data.data());
    return buffers;
  }
  std::shared_ptr<SelectionPasteboard> inner_;
};

// The saved clipboard can be megabytes (an image), and the capture runs on the main thread: the
// bytes that go back to the clipboard are the very ones read, never copied on the way, whether the
// capture puts them back itself or its guard does after a late copy.
TEST_F(CopyCaptureTest, SavedClipboardGoesBackWithoutACopy) {
  struct Case {
    const char* name;
    SimCopyReaction reaction;
    Duration copyDelay;
    bool hasMenu;
    std::optional<Kind> issue;
    std::size_t restores;
    bool answersEarly = false;
  };
  const std::vector<Case> cases = {
      {"copied and read", SimCopyReaction::atOnce, {}, false, std::nullopt, 1},
      // Still busy with the keystroke at the time-out: it did not respond in time.
      {"copy lands after the time-out", SimCopyReaction::afterDelay, 900ms, false, Kind::unavailable, 1},
      {"source writes twice", SimCopyReaction::twice, {}, false, Kind::clipboardUnavailable, 1},
      // The Copy menu item copies first (the source answered as if it had handled the keystroke);
      // the keystroke's late copy is undone by the guard.
      {"keystroke's copy lands after the menu's", SimCopyReaction::afterDelay, 150ms, true, std::nullopt, 2,
       true},
  };
  const std::vector<PasteboardItem> largeClipboard{
      PasteboardItem{{"image/png", std::string(1 << 20, '\x89')}, {"text/html", std::string(1 << 16, 'h')}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopyCaptureTest {
      void TestBody() override {}
    } t;
    t.desktop.writePasteboard(largeClipboard, otherPid);
    if (c.hasMenu) t.desktop.addCopyMenu(t.app);
    t.app->copyReaction = c.reaction;
    t.app->copyDelay = c.copyDelay;
    t.app->answersEarly = c.answersEarly;
    auto pasteboard = std::make_shared<BufferWatchingPasteboard>(std::make_shared<SystemSelectionPasteboard>(
        t.desktop.platform().pasteboard, [&t] { return t.desktop.now(); }));
    auto reader = t.readerOver(pasteboard);
    auto handle = spawn(t.main, reader->readSelection(t.target(), true));
    ASSERT_TRUE(t.runVirtualUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.get()->result,
              c.issue ? SelectionReadResult::issue(*c.issue) : SelectionReadResult::selected("Hello world"));
    t.pass(3s);
    EXPECT_EQ(t.desktop.pasteboardItems(), largeClipboard);
    ASSERT_EQ(pasteboard->read.size(), 2u);
    EXPECT_EQ(pasteboard->restored.size(), c.restores);
    for (const auto& buffers : pasteboard->restored) EXPECT_EQ(buffers, pasteboard->read);
  }
}

// No stuck keys: the source losing the front between key-down and key-up still gets the key-up.
TEST_F(CopyCaptureTest, SessionKeystrokeIsAlwaysReleased) {
  // A source that copies nothing gets the focused-window step's keystroke at the session level; the
  // front changes as that one goes down.
  app->copyReaction = SimCopyReaction::never;
  desktop.bringToFront(desktop.ownApplication());
  main.runUntilIdle();
  desktop.setKeyEventHook([this](const SimDesktop::PostedEvent& posted) {
    if (!posted.processIdentifier && posted.event.keyDown) desktop.bringToFront(desktop.ownApplication());
  });
  auto handle = spawn(main, reader->readSelection(target(), true));
  ASSERT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  auto events = desktop.postedEvents();
  int sessionDowns = 0;
  int sessionUps = 0;
  for (auto& posted : events) {
    if (posted.processIdentifier) continue;
    (posted.event.keyDown ? sessionDowns : sessionUps)++;
  }
  EXPECT_GE(sessionDowns, 1);
  EXPECT_EQ(sessionDowns, sessionUps);
  EXPECT_TRUE(desktop.heldPostedKeys().empty());
}

// Re-activation only ever asks the running application; a source that never comes to the front is
// given up 0.26 s after the request, before any keystroke.
TEST_F(CopyCaptureTest, SourceThatWillNotComeForwardIsGivenUp) {
  app->copyReaction = SimCopyReaction::frontmostOnly;
  app->activatable = false;
  desktop.bringToFront(desktop.ownApplication());
  main.runUntilIdle();
  CaptureRun run = capture(true);
  EXPECT_EQ(run.outcome->result, SelectionReadResult::issue(Kind::unavailable));
  EXPECT_EQ(app->activationRequests, 1);
  EXPECT_TRUE(run.events.empty());  // nothing is asked of a source that will not come forward
  EXPECT_EQ(desktop.pasteboardItems(), userClipboard);
}

TEST_F(CopyCaptureTest, ReadingBySourceAloneIsNotOffered) {
  auto result = testing::runToEnd(main, reader->readSelection(sourceID()));
  EXPECT_EQ(result, SelectionReadResult::issue(Kind::unsupported));
}

}  // namespace
}  // namespace glossweave
