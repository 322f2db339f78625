// The simulated desktop: the behaviour tests of other subsystems rely on.

#include "platform/sim/sim_desktop.h"

#include <gtest/gtest.h>

#include "base/manual_executor.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// Drives the simulated desktop with keystrokes, menu presses, selections, activations and user
// input, and reads back the change counts, callbacks and errors that follow. One fixture launches
// an application with a window and a focused text field that already holds a selection, so a copy
// has something to take. Time is manual: queued work runs when a test drains an executor, and
// delays pass when it advances one. A test therefore acts, drains or advances, and then checks;
// checking earlier would show the state before the reaction.
constexpr KeyboardEvent copyDown{VirtualKey::c, true, ModifierFlag::command, 0};
constexpr KeyboardEvent copyUp{VirtualKey::c, false, ModifierFlag::command, 0};

// The members are initialised in the order they are declared, and each needs the ones above it:
// the desktop takes the executor, the application comes from the desktop, and the window and field
// belong to the application.
class SimDesktopTest : public ::testing::Test {
 public:
  ManualExecutor main;
  SimDesktop desktop{main};
  SimApplicationRef app = desktop.launch(501, main.wallNow());
  SimElementRef window = desktop.addWindow(app);
  SimElementRef field = desktop.addElement(app, window, "AXTextField");

  SimDesktopTest() {
    desktop.focus(app, field);
    // The range 0, 6 covers all six letters of "copied", the text the copy test later expects on
    // the pasteboard.
    desktop.select(field, "copied", {{0, 6}});
  }
  // Change counts seen every 10 ms for 100 ms after a copy keystroke.
  std::vector<std::int64_t> countsAfterKeystroke(bool session) {
    // A session event goes to whichever application is in front, while a process event names its
    // recipient by pid and reaches it in the back too.
    if (session) {
      desktop.postToSession(copyDown);
      desktop.postToSession(copyUp);
    } else {
      desktop.postToProcess(app->pid, copyDown);
      desktop.postToProcess(app->pid, copyUp);
    }
    std::vector<std::int64_t> counts;
    // The baseline is read after the keys are posted, yet "at once" must show 1 in the first
    // sample. The reaction therefore has to run from the executor, not inside the post call.
    const std::int64_t start = desktop.changeCount();
    for (int i = 0; i < 10; ++i) {
      // Draining before each sample puts sample i at i * 10 ms. The last advance ends at 100 ms,
      // later than the 25 and 30 ms changes, so none of them spills into the next case.
      main.runUntilIdle();
      counts.push_back(desktop.changeCount() - start);
      main.advance(10ms);
    }
    return counts;
  }
};

TEST_F(SimDesktopTest, CopyReactions) {
  struct Case {
    const char* name;
    SimCopyReaction reaction;
    bool frontmost;
    std::vector<std::int64_t> counts;  // changes seen at 0, 10, ... 90 ms
  };
  // A change at 25 ms falls between the samples at 20 and 30 ms, so the fourth count is the first
  // to show it. The second change of "twice" lands on 30 ms and shows in that same sample,
  // although copyDelay is 25 ms in every row.
  const std::vector<Case> cases = {
      {"at once", SimCopyReaction::atOnce, false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"after 25 ms", SimCopyReaction::afterDelay, false, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
      {"never", SimCopyReaction::never, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"twice, 30 ms apart", SimCopyReaction::twice, false, {1, 1, 1, 2, 2, 2, 2, 2, 2, 2}},
      {"menu only", SimCopyReaction::menuOnly, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"frontmost only, in the back", SimCopyReaction::frontmostOnly, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"frontmost only, in front", SimCopyReaction::frontmostOnly, true, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->copyReaction = c.reaction;
    app->copyDelay = 25ms;
    desktop.bringToFront(c.frontmost ? app : desktop.ownApplication());
    EXPECT_EQ(countsAfterKeystroke(false), c.counts);
    EXPECT_TRUE(desktop.heldPostedKeys().empty());
  }
  // Repeated copies replace the pasteboard's contents: after several rows that copied, there is
  // still one item.
  EXPECT_EQ(desktop.pasteboardItems(), std::vector<PasteboardItem>{simTextItem("copied")});
  EXPECT_EQ(desktop.ownerProcessIdentifier(), app->pid);
}

TEST_F(SimDesktopTest, SessionEventsGoToTheFrontmostApplication) {
  desktop.bringToFront(desktop.ownApplication());
  // With this program's own application in front, the session keystroke never reaches the test
  // application, so all ten samples stay at 0.
  EXPECT_EQ(countsAfterKeystroke(true), std::vector<std::int64_t>(10, 0));
  desktop.bringToFront(app);
  EXPECT_EQ(countsAfterKeystroke(true).back(), 1);
  // The event was posted without a pid; the recipient recorded for it is the application that was
  // in front.
  EXPECT_EQ(desktop.postedEvents().back().recipient, app->pid);
}

TEST_F(SimDesktopTest, MenuItemCopiesUnlessTheApplicationNeverDoes) {
  auto copy = desktop.addCopyMenu(app);
  app->copyReaction = SimCopyReaction::menuOnly;
  const std::int64_t start = desktop.changeCount();
  EXPECT_EQ(desktop.performAction(copy, AXAction::press), AXError::success);
  main.runUntilIdle();
  EXPECT_EQ(desktop.changeCount(), start + 1);
  app->copyReaction = SimCopyReaction::never;
  // The press reports success although nothing is copied, so success alone does not prove that the
  // pasteboard changed.
  EXPECT_EQ(desktop.performAction(copy, AXAction::press), AXError::success);
  main.runUntilIdle();
  EXPECT_EQ(desktop.changeCount(), start + 1);
}

TEST_F(SimDesktopTest, ObserverCallbacksArriveOnTheExecutorTheyWereScheduledOn) {
  // A second executor beside main makes it visible on which of the two a callback runs.
  ManualExecutor metadata;
  std::vector<std::string> received;
  auto observer = desktop.createObserver(app->pid, [&](const AXElement& element, const std::string& name) {
    EXPECT_EQ(Executor::runningOnThisThread(), &metadata);
    EXPECT_EQ(element, AXElement(field));
    received.push_back(name);
  });
  ASSERT_TRUE(observer);
  ASSERT_EQ(desktop.addNotification(*observer, field, "AXSelectedTextChanged"), AXError::success);
  // Registering the same element and name twice is refused, and the first registration goes on
  // working: one selection later gives one callback.
  EXPECT_EQ(desktop.addNotification(*observer, field, "AXSelectedTextChanged"),
            AXError::notificationAlreadyRegistered);
  desktop.select(field, "before scheduling", {{0, 1}});  // not delivered: not scheduled yet
  desktop.schedule(*observer, metadata.ref());
  desktop.select(field, "x", {{0, 1}});
  // Main is drained first to show that the callback was not queued there. It waits for the
  // executor given to schedule.
  main.runUntilIdle();
  EXPECT_TRUE(received.empty());
  metadata.runUntilIdle();
  EXPECT_EQ(received, std::vector<std::string>{"AXSelectedTextChanged"});

  desktop.select(field, "y", {{0, 1}});  // queued, then unscheduled before it runs
  desktop.unschedule(*observer);
  metadata.runUntilIdle();
  // Unscheduling also drops a callback that was already queued, so the count stays at 1.
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(SimDesktopTest, ErrorsInjectedPerAttribute) {
  field->errors[AXAttribute::selectedText] = AXError::cannotComplete;
  EXPECT_EQ(desktop.copyAttribute(field, AXAttribute::selectedText).error(), AXError::cannotComplete);
  // The injected error belongs to one attribute; the role of the same field can still be read.
  EXPECT_EQ(desktop.copyAttribute(field, AXAttribute::role)->get<std::string>()->c_str(),
            std::string("AXTextField"));
  desktop.destroy(field);
  EXPECT_EQ(desktop.copyAttribute(field, AXAttribute::role).error(), AXError::invalidUIElement);
  // The destroyed field had the focus. The application now answers that there is no value instead
  // of handing out a dead element.
  EXPECT_EQ(desktop.copyAttribute(app->element, AXAttribute::focusedUIElement).error(), AXError::noValue);
  // The application's element is still valid here, so apiDisabled comes from the lost trust and
  // not from the element.
  desktop.setTrusted(false);
  EXPECT_EQ(desktop.copyAttribute(app->element, AXAttribute::role).error(), AXError::apiDisabled);
}

TEST_F(SimDesktopTest, TerminationAndRelaunch) {
  int calls = 0;
  bool terminatedSeen = false;
  auto registration = desktop.observeTermination(app, [&] {
    ++calls;
    // Reading the flag inside the callback checks the order: the application must count as
    // terminated before its observers are told.
    terminatedSeen = app->isTerminated();
  });
  EXPECT_EQ(calls, 1);  // the initial value
  EXPECT_FALSE(terminatedSeen);
  desktop.terminate(app);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(terminatedSeen);
  EXPECT_EQ(desktop.runningApplication(501), nullptr);
  // The pid is reused, so the launch date, one second later, is what tells the new process from
  // the old one.
  auto relaunched = desktop.launch(501, main.wallNow() + 1s);
  EXPECT_EQ(desktop.runningApplication(501), relaunched);
  EXPECT_NE(relaunched->launchDate(), app->launchDate());
  registration.reset();
  desktop.terminate(relaunched);
  EXPECT_EQ(calls, 2);
}

TEST_F(SimDesktopTest, ActivationAndItsNotifications) {
  std::vector<std::int32_t> activated;
  auto registration = desktop.observeActivations([&](RunningApplicationRef application) {
    // A null application is recorded as 0, which keeps it apart from pid 501.
    activated.push_back(application ? application->processIdentifier() : 0);
  });
  app->activationDelay = 40ms;
  EXPECT_TRUE(desktop.activate(app));
  main.runUntilIdle();
  // Activate has already returned true, but the application comes to the front only after its 40
  // ms have passed.
  EXPECT_NE(desktop.frontmostApplication(), app);
  main.advance(40ms);
  EXPECT_EQ(desktop.frontmostApplication(), app);
  EXPECT_EQ(activated, std::vector<std::int32_t>{501});
  app->activatable = false;
  desktop.bringToFront(desktop.ownApplication());
  EXPECT_TRUE(desktop.activate(app));
  // 100 ms is well past the 40 ms delay, so the activation is not merely late: it was accepted and
  // had no effect.
  main.advance(100ms);
  EXPECT_TRUE(desktop.isOwnApplicationActive());
}

TEST_F(SimDesktopTest, MonitorsSeeOtherApplicationsOrThisOne) {
  std::vector<std::string> seen;
  auto global = desktop.addGlobalMonitor(inputEventMask(InputEventType::keyDown),
                                         [&](const InputEvent&) { seen.push_back("global"); });
  auto local = desktop.addLocalMonitor(
      inputEventMask(InputEventType::keyDown) | inputEventMask(InputEventType::leftMouseDown),
      [&](const InputEvent&) { seen.push_back("local"); });
  desktop.userInput(InputEvent{InputEventType::keyDown}, true);
  desktop.userInput(InputEvent{InputEventType::leftMouseDown}, true);  // no global mouse monitor
  desktop.userInput(InputEvent{InputEventType::leftMouseDown}, false);
  main.runUntilIdle();
  // The key press meant for another application reaches the global monitor, and the click inside
  // this one reaches the local monitor. The click elsewhere reaches neither, since the global mask
  // holds key presses alone.
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "local"}));
  global.reset();
  desktop.setMonitorsInstallable(false);
  // When monitors cannot be installed the returned handle is empty, so a caller has to test it.
  EXPECT_FALSE(desktop.addGlobalMonitor(1, [](const InputEvent&) {}));
}

}  // namespace
}  // namespace glossweave
