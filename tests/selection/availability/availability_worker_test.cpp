// The availability worker on the simulated desktop, with its commands on a manual executor the test
// drives: what it publishes for each event, its coalescing, and its handling of every error.

#include <gtest/gtest.h>

#include "selection/selection_availability_worker.h"
#include "selection/sim_fixture.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Availability = SelectionAvailability;

// Drives one worker through a real accessibility client over a simulated desktop and compares the
// whole list of updates it delivered. Each test arranges the desktop, starts an observation, lets
// the queued work drain and then checks updates, which grows across steps until a test clears it.
// Expected lists are therefore cumulative. Work runs only inside settle(), so a desktop change
// shows no effect until it is called. Member order matters: the worker refers to the client and
// executor, and these to the desktop and the manual queue, which must be constructed first.
class AvailabilityWorkerTest : public ::testing::Test, public testing::SimDesktopFixture {
 public:
  ManualExecutor metadata;
  SystemSelectionAvailabilityAXClient client{desktop};
  ManualSelectionAvailabilityExecutor executor{metadata};
  SelectionAvailabilityWorker worker{client, executor};
  std::vector<SelectionAvailabilityUpdate> updates;
  std::uint64_t generation = 0;

  // Stops and drains while every member still exists. The callbacks push into updates, which is
  // declared after the worker and so destroyed before it.
  ~AvailabilityWorkerTest() override {
    worker.stop();
    settle();
  }

  void settle() {
    // Work on one executor may queue work on the other, so both are run until a pass in which
    // neither ran anything. The sum, unlike a logical or, runs both on each pass.
    while (metadata.runUntilIdle() + main.runUntilIdle() > 0) {
    }
  }
  void observe(SourceApplicationID source) {
    // Generations start at 1 and rise with each call; the worker hands the number back in its
    // updates, which tells observations apart.
    worker.observe(source, ++generation,
                   [this](SelectionAvailabilityUpdate update) { updates.push_back(update); });
    settle();
  }
  void observeSource() { observe(sourceID()); }

  // (availability, has target) of every update so far, and their sequences.
  std::vector<std::pair<Availability, bool>> published() const {
    // Reduces each update to a comparable pair, since target ids are not known in advance; tests
    // that care about the target's identity inspect it through last().
    std::vector<std::pair<Availability, bool>> result;
    for (auto& update : updates) result.emplace_back(update.availability, update.target.has_value());
    return result;
  }
  // Needs at least one update: back() on an empty vector is undefined, hence the ASSERT on
  // published() before most uses.
  const SelectionAvailabilityUpdate& last() const { return updates.back(); }
};

// The first update of an observation in these tests, before any sample: idle, with no target to
// act on.
constexpr auto idleNone = std::pair{SelectionAvailability::idle, false};
constexpr auto idleTarget = std::pair{SelectionAvailability::idle, true};
constexpr auto readyTarget = std::pair{SelectionAvailability::ready, true};

TEST_F(AvailabilityWorkerTest, SelectionInAFieldIsReadyWithTheFieldsTarget) {
  observeSource();
  ASSERT_EQ(published(), (std::vector{idleNone, readyTarget}));
  EXPECT_EQ(updates[0].sequence, 1u);
  EXPECT_EQ(updates[1].sequence, 2u);
  EXPECT_EQ(last().generation, generation);
  EXPECT_EQ(last().source, sourceID());
  ASSERT_TRUE(last().target->accessibility);
  EXPECT_EQ(last().target->accessibility->element(), AXElement(field));
  EXPECT_EQ(last().target->accessibility->window(), AXElement(window));
  // Exact comparison is fine here, as 0.25 has an exact float representation.
  EXPECT_EQ(app->element->messagingTimeout, 0.25F);
  EXPECT_EQ(field->messagingTimeout, 0.25F);

  // Extending the selection: idle at once, then ready again for the same target.
  const Uuid id = last().target->id;
  // The range is a start and a length: {0, 12} covers all twelve characters of the text.
  desktop.select(field, "Hello world!", {{0, 12}});
  settle();
  ASSERT_EQ(published(), (std::vector{idleNone, readyTarget, idleNone, readyTarget}));
  EXPECT_EQ(last().target->id, id);

  // Clearing it: idle without a target (the notification), then idle with the field's target.
  desktop.select(field, "", {{3, 0}});
  settle();
  // The caret at {3, 0} has length 0, so the sample is idle, yet the field stays bound and its
  // target keeps the same id.
  ASSERT_EQ(published(), (std::vector{idleNone, readyTarget, idleNone, readyTarget, idleNone, idleTarget}));
  EXPECT_EQ(last().target->id, id);
}

TEST_F(AvailabilityWorkerTest, BurstOfNotificationsGivesOneSample) {
  observeSource();
  const int readsBefore = desktop.attributeReads(AXAttribute::selectedTextRanges);
  // No settle() inside the loop, so all ten notifications are pending before the worker's queued
  // sample can run. One read then serves them all, and the list gains a single idle and a single
  // ready.
  for (int i = 1; i <= 10; ++i) desktop.select(field, std::string(i, 'x'), {{0, i}});
  settle();
  EXPECT_EQ(desktop.attributeReads(AXAttribute::selectedTextRanges) - readsBefore, 1);
  EXPECT_EQ(published(), (std::vector{idleNone, readyTarget, idleNone, readyTarget}));
}

TEST_F(AvailabilityWorkerTest, SupersededObservationPublishesNothing) {
  // Calls the worker directly because the observe() helper would settle and let the first
  // observation finish. Here the second replaces it while its work is still queued.
  worker.observe(sourceID(), 1, [this](SelectionAvailabilityUpdate update) { updates.push_back(update); });
  worker.observe(sourceID(), 2, [this](SelectionAvailabilityUpdate update) { updates.push_back(update); });
  settle();
  ASSERT_EQ(published(), (std::vector{idleNone, readyTarget}));
  for (auto& update : updates) EXPECT_EQ(update.generation, 2u);
  // The superseded observation used up no sequence number in the one that replaced it.
  EXPECT_EQ(updates[0].sequence, 1u);
}

TEST_F(AvailabilityWorkerTest, NothingIsWatchedWithoutTrustOrProcess) {
  desktop.setTrusted(false);
  observeSource();
  EXPECT_EQ(published(), (std::vector{idleNone}));
  EXPECT_EQ(desktop.observerCount(), 0u);

  updates.clear();
  desktop.setTrusted(true);
  observe(SourceApplicationID{0, main.wallNow()});
  EXPECT_EQ(published(), (std::vector{idleNone}));
  // The previous observation also published a sequence 1, so numbering restarts with each
  // observation.
  EXPECT_EQ(last().sequence, 1u);
  EXPECT_EQ(desktop.observerCount(), 0u);
}

TEST_F(AvailabilityWorkerTest, FocusIntoAPasswordFieldWithdrawsAndUnregisters) {
  observeSource();
  EXPECT_EQ(desktop.registrationCount(), 4u);  // focus and window on the application, two on the field
  auto password = desktop.addElement(app, window, "AXTextField");
  password->subrole = "AXSecureTextField";
  // A non-empty selection, which in an ordinary field would give ready; the secure subrole is what
  // prevents it.
  password->selectedRanges = {{0, 4}};
  desktop.focus(app, password);
  settle();
  EXPECT_EQ(published(), (std::vector{idleNone, readyTarget, idleNone}));
  // The two registrations on the old field are gone and none were added on the password field; the
  // application's two remain, so a later focus change can still be noticed.
  EXPECT_EQ(desktop.registrationCount(), 2u);
}

TEST_F(AvailabilityWorkerTest, DestroyedFieldFallsBackToTheWindow) {
  observeSource();
  desktop.destroy(field);
  settle();
  ASSERT_EQ(published(), (std::vector{idleNone, readyTarget, idleNone, idleTarget}));
  EXPECT_EQ(last().target->accessibility->element(), AXElement(window));
  EXPECT_EQ(last().target->accessibility->window(), AXElement(window));
  // The window fallback uses a shorter timeout than the 0.25 of the application and the field.
  EXPECT_EQ(window->messagingTimeout, 0.12F);

  // Another sample for the same window keeps its target.
  const Uuid id = last().target->id;
  // With no focused element the sample falls back to the same window as before.
  desktop.focus(app, nullptr);
  settle();
  EXPECT_EQ(last().target->id, id);
  EXPECT_EQ(published().back(), idleTarget);
}

TEST_F(AvailabilityWorkerTest, SelectionsOfOtherElementsAndUnknownNotificationsAreIgnored) {
  observeSource();
  auto other = desktop.addElement(app, window, "AXTextArea");
  desktop.select(other, "elsewhere", {{0, 9}});
  desktop.sendNotification(field, "AXValueChanged");
  settle();
  // Not even an idle update was added, so neither event started a withdrawal or a new sample.
  EXPECT_EQ(published(), (std::vector{idleNone, readyTarget}));
}

TEST_F(AvailabilityWorkerTest, ClearStopsDeliveryAndStopIsFinal) {
  observeSource();
  worker.clear();
  settle();
  EXPECT_EQ(desktop.observerCount(), 0u);
  desktop.select(field, "more", {{0, 4}});
  settle();
  // Still the two updates from the first observation: the selection made after clear() reached
  // nobody.
  EXPECT_EQ(updates.size(), 2u);

  worker.stop();
  // Stopping twice must be harmless; the fixture's destructor stops the worker yet again.
  worker.stop();
  observeSource();
  EXPECT_EQ(updates.size(), 2u);
  EXPECT_TRUE(executor.isClosing());
}

TEST_F(AvailabilityWorkerTest, RemoteFocusedElementIsNotAvailable) {
  field->reportedProcessIdentifier = otherPid;
  observeSource();
  // An element of another process does not lead to the window fallback: that would have added an
  // idle update with a target.
  EXPECT_EQ(published(), (std::vector{idleNone}));
}

// What each accessibility error gives, wherever it arises.
TEST_F(AvailabilityWorkerTest, AccessibilityErrors) {
  struct Case {
    const char* name;
    std::function<void(AvailabilityWorkerTest&)> arrange;
    std::vector<std::pair<Availability, bool>> expected;
  };
  auto rangesError = [](AXError error) {
    // The error is captured by value because the returned function runs after rangesError has
    // returned.
    return [error](AvailabilityWorkerTest& t) { t.field->errors[AXAttribute::selectedTextRanges] = error; };
  };
  const std::vector<Case> cases = {
      {"plural ranges unsupported: single range",
       rangesError(AXError::attributeUnsupported),
       {idleNone, readyTarget}},
      {"plural ranges not implemented: single range",
       rangesError(AXError::notImplemented),
       {idleNone, readyTarget}},
      {"plural ranges without value: empty", rangesError(AXError::noValue), {idleNone, idleTarget}},
      {"ranges refuse notifications", rangesError(AXError::notificationUnsupported), {idleNone}},
      {"ranges time out", rangesError(AXError::cannotComplete), {idleNone}},
      {"ranges of a dead element", rangesError(AXError::invalidUIElement), {idleNone}},
      {"ranges refused by a disabled api", rangesError(AXError::apiDisabled), {idleNone}},
      {"ranges generic failure", rangesError(AXError::failure), {idleNone}},
      {"focused element without value: window",
       [](AvailabilityWorkerTest& t) {
         // Only a missing value means that nothing has focus and selects the window; the time-out
         // in the next row gives no target at all.
         t.app->element->errors[AXAttribute::focusedUIElement] = AXError::noValue;
       },
       {idleNone, idleTarget}},
      {"focused element times out",
       [](AvailabilityWorkerTest& t) {
         t.app->element->errors[AXAttribute::focusedUIElement] = AXError::cannotComplete;
       },
       {idleNone}},
      {"subrole unsupported: no subrole",
       [](AvailabilityWorkerTest& t) {
         // An unsupported subrole counts as having none, so the field is still read. Other subrole
         // errors leave it unknown, and the field is withheld.
         t.field->errors[AXAttribute::subrole] = AXError::attributeUnsupported;
       },
       {idleNone, readyTarget}},
      {"subrole not implemented",
       [](AvailabilityWorkerTest& t) { t.field->errors[AXAttribute::subrole] = AXError::notImplemented; },
       {idleNone}},
      {"subrole times out",
       [](AvailabilityWorkerTest& t) { t.field->errors[AXAttribute::subrole] = AXError::cannotComplete; },
       {idleNone}},
      {"process of the element unknown",
       [](AvailabilityWorkerTest& t) { t.field->processIdentifierError = AXError::cannotComplete; },
       {idleNone}},
      {"observer cannot be made",
       [](AvailabilityWorkerTest& t) { t.app->observerError = AXError::cannotComplete; },
       {idleNone}},
      {"focus notification refused",
       [](AvailabilityWorkerTest& t) {
         t.app->element->notificationErrors["AXFocusedUIElementChanged"] = AXError::notificationUnsupported;
       },
       {idleNone}},
      {"window notification unsupported: still watched",
       [](AvailabilityWorkerTest& t) {
         // Of the registration errors tried here, this is the one tolerated: the same error on the
         // focus notification, or a time-out on this one, ends the observation at idle.
         t.app->element->notificationErrors["AXFocusedWindowChanged"] = AXError::notificationUnsupported;
       },
       {idleNone, readyTarget}},
      {"window notification fails otherwise",
       [](AvailabilityWorkerTest& t) {
         t.app->element->notificationErrors["AXFocusedWindowChanged"] = AXError::cannotComplete;
       },
       {idleNone}},
      {"field refuses selection notifications",
       [](AvailabilityWorkerTest& t) {
         t.field->notificationErrors["AXSelectedTextChanged"] = AXError::cannotComplete;
       },
       {idleNone}},
      {"no focus and no window",
       [](AvailabilityWorkerTest& t) {
         // All three must go, because the window is looked up as the focused one and then, as the
         // next row shows, the main one.
         t.app->focused = nullptr;
         t.app->focusedWindow = nullptr;
         t.app->mainWindow = nullptr;
       },
       {idleNone}},
      {"no focus, a main window only",
       [](AvailabilityWorkerTest& t) {
         t.app->focused = nullptr;
         t.app->focusedWindow = nullptr;
       },
       {idleNone, idleTarget}},
      {"no focus, a foreign window",
       [](AvailabilityWorkerTest& t) {
         t.app->focused = nullptr;
         t.window->reportedProcessIdentifier = otherPid;
       },
       {idleNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop and worker for each case, so an injected error or earlier update cannot leak
    // into the next. TestBody is pure virtual in the base and must be defined to create the object
    // by hand.
    struct Row : AvailabilityWorkerTest {
      void TestBody() override {}
    } t;
    c.arrange(t);
    t.observeSource();
    EXPECT_EQ(t.published(), c.expected);
  }
}

TEST_F(AvailabilityWorkerTest, SingleRangeAttributeStaysInUseWhileBound) {
  field->pluralRangesUnsupported = true;
  observeSource();
  EXPECT_EQ(published().back(), readyTarget);
  // Taken after the first sample, so whatever plural read it needed to find the attribute
  // unsupported is not counted; the next sample must add none.
  const int pluralReads = desktop.attributeReads(AXAttribute::selectedTextRanges);
  desktop.select(field, "Hello", {{0, 5}});
  settle();
  EXPECT_EQ(desktop.attributeReads(AXAttribute::selectedTextRanges), pluralReads);
  EXPECT_EQ(published().back(), readyTarget);
}

TEST(SelectionAvailabilityRanges, Bounds) {
  AXArray ranges(256, AXValue(AXRange{0, 1}));
  EXPECT_EQ(SelectionAvailabilityRanges::lengths(AXValue(ranges), true).size(), 256u);
  // The 257th range crosses the limit: the whole value is refused rather than cut to 256.
  ranges.emplace_back(AXRange{0, 1});
  EXPECT_THROW(SelectionAvailabilityRanges::lengths(AXValue(ranges), true), SelectionAvailabilityError);
  EXPECT_THROW(SelectionAvailabilityRanges::lengths(AXValue(AXRange{-1, 2}), false),
               SelectionAvailabilityError);
  // The length alone is valid, but start plus length would overflow a signed 64-bit integer.
  EXPECT_THROW(SelectionAvailabilityRanges::lengths(AXValue(AXRange{INT64_MAX, 1}), false),
               SelectionAvailabilityError);
  EXPECT_THROW(SelectionAvailabilityRanges::lengths(AXValue(std::string("x")), false),
               SelectionAvailabilityError);
  // The flag says whether an array is expected, so a lone range is refused when it is true.
  EXPECT_THROW(SelectionAvailabilityRanges::lengths(AXValue(AXRange{0, 1}), true),
               SelectionAvailabilityError);
  EXPECT_EQ(SelectionAvailabilityRanges::lengths(AXValue(AXArray{}), true).size(), 0u);
  // Lengths only: {3, 4} gives 4, neither the start 3 nor the end 7.
  EXPECT_EQ(SelectionAvailabilityRanges::lengths(AXValue(AXRange{3, 4}), false),
            std::vector<std::int64_t>{4});
}

}  // namespace
}  // namespace glossweave
