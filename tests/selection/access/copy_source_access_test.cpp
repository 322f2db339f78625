// One capture's access to its source: the go/no-go checks, user input, activation and the keystroke.

#include <gtest/gtest.h>

#include "selection/copy_source_access.h"
#include "selection/sim_fixture.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Kind = SelectionIssue::Kind;

class CopySourceAccessTest : public ::testing::Test, public testing::SimDesktopFixture {
 public:
  AccessibilitySelectionReader reader{desktop, desktop, desktop, main};

  std::unique_ptr<SystemCopySourceAccess> begun(bool requiresFrontmost) {
    auto access = std::make_unique<SystemCopySourceAccess>(requiresFrontmost, reader, desktop.platform());
    access->begin(
        SelectionTarget::make(sourceID(), std::make_shared<AccessibilityTargetReference>(field, window)));
    return access;
  }
  static std::optional<Kind> failure(const std::function<void()>& check) {
    try {
      check();
      return std::nullopt;
    } catch (const SelectionAccessFailure& failure) {
      return failure.issue().kind();
    }
  }
  void userInput(InputEventType type, bool external, std::optional<std::int64_t> marker = 0) {
    desktop.userInput(InputEvent{type, 1, 1.0, marker}, external);
    main.runUntilIdle();
  }
};

// Only the user's input that went to the source stops the capture: from then on a copy there may be
// the user's own. Input inside this application, on the bare desktop or in another window is not input
// in the source; only a press in another application may have copied something there.
TEST_F(CopySourceAccessTest, UserInputInTheSourceSinceBeginStopsTheCapture) {
  auto access = begun(false);
  EXPECT_EQ(desktop.monitorCount(), 1u);
  userInput(InputEventType::leftMouseDown, false);           // a click inside this application
  userInput(InputEventType::keyDown, false);                 // a key inside this application
  userInput(InputEventType::keyDown, true, ownEventMarker);  // our own keystroke
  InputEvent onTheDesktop{InputEventType::leftMouseDown, 1, 1.0, 0};
  onTheDesktop.processIdentifier = sourcePid;
  onTheDesktop.receiverProcessIdentifier = InputEvent::noApplication;
  desktop.userInput(onTheDesktop, true);
  main.runUntilIdle();
  // None of these can have copied anything anywhere.
  EXPECT_FALSE(access->pressedIn(SimDesktop::defaultOwnProcessIdentifier));
  EXPECT_FALSE(access->pressedIn(sourcePid));
  EXPECT_FALSE(access->pressedIn(otherPid));
  InputEvent elsewhere{InputEventType::leftMouseDown, 1, 1.0, 0};
  elsewhere.processIdentifier = sourcePid;  // still the active application
  elsewhere.receiverProcessIdentifier = otherPid;
  desktop.userInput(elsewhere, true);
  main.runUntilIdle();
  EXPECT_TRUE(access->pressedIn(otherPid));
  EXPECT_EQ(failure([&] { access->validate(); }), std::nullopt);
  EXPECT_FALSE(access->wasInterrupted());
  // An event without a record, where the desktop cannot tell where it went, counts.
  userInput(InputEventType::keyDown, true, std::nullopt);
  EXPECT_EQ(failure([&] { access->validate(); }), Kind::unavailable);
  EXPECT_TRUE(access->wasInterrupted());
  EXPECT_TRUE(access->userActedInSource());

  EXPECT_FALSE(access->userCopiedInSource());

  // A copy key typed into the source: its copy from then on carries the user's own.
  access = begun(false);
  EXPECT_FALSE(access->pressedIn(otherPid));
  InputEvent inSource{InputEventType::keyDown, 1, 1.0, 0};
  inSource.receiverProcessIdentifier = sourcePid;
  inSource.copyKey = true;
  desktop.userInput(inSource, true);
  main.runUntilIdle();
  EXPECT_TRUE(access->userCopiedInSource());
  EXPECT_EQ(failure([&] { access->validate(); }), Kind::unavailable);
  access->finish();
  EXPECT_EQ(desktop.monitorCount(), 0u);
  EXPECT_FALSE(access->sourceProcessIdentifier());
}

TEST_F(CopySourceAccessTest, BeginFailsAndEndsItselfWithoutMonitors) {
  desktop.setMonitorsInstallable(false);
  auto access = std::make_unique<SystemCopySourceAccess>(false, reader, desktop.platform());
  EXPECT_EQ(failure([&] { access->begin(SelectionTarget::make(sourceID())); }), Kind::unavailable);
  EXPECT_FALSE(access->sourceProcessIdentifier());
}

TEST_F(CopySourceAccessTest, Validation) {
  struct Case {
    const char* name;
    bool requiresFrontmost;
    std::function<void(CopySourceAccessTest&)> arrange;
    std::optional<Kind> failure;
  };
  const std::vector<Case> cases = {
      {"ready", true, [](CopySourceAccessTest&) {}, std::nullopt},
      {"not frontmost but may be activated", false,
       [](CopySourceAccessTest& t) { t.desktop.bringToFront(t.desktop.ownApplication()); }, std::nullopt},
      {"must be frontmost and is not", true,
       [](CopySourceAccessTest& t) { t.desktop.bringToFront(t.desktop.ownApplication()); },
       Kind::unavailable},
      {"untrusted", false, [](CopySourceAccessTest& t) { t.desktop.setTrusted(false); },
       Kind::permissionRequired},
      {"secure input", false, [](CopySourceAccessTest& t) { t.desktop.setSecureEventInput(true); },
       Kind::protectedContent},
      {"relaunched", false,
       [](CopySourceAccessTest& t) {
         t.desktop.terminate(t.app);
         t.desktop.launch(sourcePid, t.main.wallNow());
       },
       Kind::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Row : CopySourceAccessTest {
      void TestBody() override {}
    } t;
    auto access = t.begun(c.requiresFrontmost);
    c.arrange(t);
    t.main.runUntilIdle();
    EXPECT_EQ(failure([&] { access->validate(); }), c.failure);
  }
}

TEST_F(CopySourceAccessTest, SourceNeedsActivationOnlyWhenAllowedAndBehind) {
  EXPECT_FALSE(begun(false)->sourceNeedsActivation());
  desktop.bringToFront(desktop.ownApplication());
  EXPECT_TRUE(begun(false)->sourceNeedsActivation());
  auto frontmostOnly = std::make_unique<SystemCopySourceAccess>(true, reader, desktop.platform());
  EXPECT_FALSE(frontmostOnly->sourceNeedsActivation());
}

TEST_F(CopySourceAccessTest, KeystrokeRefusedWhileShiftIsHeld) {
  auto access = begun(false);
  desktop.setModifierFlags(ModifierFlag::shift);
  EXPECT_EQ(failure([&] { access->postCopyCommand(false); }), Kind::unavailable);
  EXPECT_TRUE(desktop.postedEvents().empty());
  desktop.setModifierFlags(ModifierFlag::capsLock | ModifierFlag::function);
  EXPECT_EQ(failure([&] { access->postCopyCommand(false); }), std::nullopt);
  auto events = desktop.postedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].event.keyDown);
  EXPECT_FALSE(events[1].event.keyDown);
  for (auto& posted : events) {
    EXPECT_EQ(posted.processIdentifier, sourcePid);
    EXPECT_EQ(posted.event.virtualKey, VirtualKey::c);
    EXPECT_EQ(posted.event.flags, ModifierFlag::command);
    EXPECT_EQ(posted.event.sourceUserData, ownEventMarker);
  }
  // At the session level the source must be in front, checked before anything is pressed.
  desktop.bringToFront(desktop.ownApplication());
  EXPECT_EQ(failure([&] { access->postCopyCommand(true); }), Kind::unavailable);
  EXPECT_EQ(desktop.postedEvents().size(), 2u);
}

TEST_F(CopySourceAccessTest, ActivationOfTheRunningSourceOnly) {
  // Already in front: no request at all.
  auto access = begun(false);
  EXPECT_EQ(testing::runToEnd(main, access->prepareTarget()), SelectionTextKind::editable);
  EXPECT_EQ(app->activationRequests, 0);

  // Behind, and it never comes forward: given up 0.26 s after the requests.
  desktop.bringToFront(desktop.ownApplication());
  main.runUntilIdle();
  app->activatable = false;
  access = begun(false);
  auto handle = spawn(main, access->prepareFocusedWindow());
  main.runUntilIdle();
  const MonotonicTime requested = main.monotonicNow();
  EXPECT_EQ(app->activationRequests, 1);
  EXPECT_TRUE(runVirtualUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(main.monotonicNow() - requested, 270ms);  // the first 15 ms test past 260 ms
  EXPECT_EQ(failure([&] { handle.get(); }), Kind::unavailable);

  // Behind, and it comes forward after 30 ms: focused 35 ms after it is seen in front.
  app->activatable = true;
  app->activationDelay = 30ms;
  access = begun(false);
  auto activated = spawn(main, access->prepareFocusedWindow());
  main.runUntilIdle();
  const MonotonicTime start = main.monotonicNow();
  EXPECT_TRUE(runVirtualUntil([&] { return activated.isDone(); }));
  EXPECT_EQ(main.monotonicNow() - start, 30ms + 35ms);
  EXPECT_EQ(failure([&] { activated.get(); }), std::nullopt);
  EXPECT_EQ(desktop.frontmostApplication(), app);
}

}  // namespace
}  // namespace glossweave
