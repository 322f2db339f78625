// The capture ticket rules and the conversation context's own small operations.

#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "session/app_conversation_context.h"
#include "session/selection_capture_state.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// The time is derived from the pid, so two calls with the same pid give equal identities, while
// app(1) and app(2) differ in both fields (seconds 1001 and 1002).
SourceApplicationID app(std::int32_t pid) {
  return SourceApplicationID{pid, WallTime(std::chrono::seconds(1000 + pid))};
}

ApplicationActivitySnapshot at(const SourceApplicationID& source, std::uint64_t revision) {
  return {ActiveApplication::source(source), revision};
}

const ConnectionID kConnection{"connection-1"};

// A capture of app(1)'s selection, started while `startedIn` was frontmost.
SelectionCaptureTicket issue(SelectionCaptureState& state, bool allowsActivation,
                             std::optional<std::uint64_t> epoch = 1,
                             ApplicationActivitySnapshot startedIn = at(app(1), 5)) {
  // The ticket reads generation() after this cancel, so it carries the generation the state holds
  // when the ticket becomes current. A second issue() on one state replaces the first capture,
  // which ConnectionChanges relies on.
  state.cancel();
  SelectionCaptureTicket ticket{
      state.generation(), {kConnection, epoch}, app(1), startedIn, allowsActivation};
  state.setCurrent(ticket);
  return ticket;
}

// Without allowsActivation only the exact starting snapshot passes: app(1) at revision 5 is
// accepted, at revision 6 refused. With it the revision no longer matters, only who is in front:
// the selection's source, this application, or the application the capture started in. An unknown
// or unrelated application is refused in both modes that the table covers.
TEST(SelectionCaptureStateTest, AcceptanceByActivity) {
  const ApplicationActivitySnapshot self{ActiveApplication::glossweave(), 6};
  const ApplicationActivitySnapshot unknown{ActiveApplication::unknown(), 6};
  struct Case {
    const char* name;
    bool allowsActivation;
    ApplicationActivitySnapshot activity;
    bool accepted;
    // The default lets most rows leave this out; only the last two start the capture in a
    // different application from the one being read.
    ApplicationActivitySnapshot startedIn = at(app(1), 5);
  };
  const Case cases[] = {
      {"own activity, frontmost only", false, at(app(1), 5), true},
      {"source again, frontmost only", false, at(app(1), 6), false},
      {"this application, frontmost only", false, self, false},
      {"own activity", true, at(app(1), 5), true},
      {"this application", true, self, true},
      {"unknown", true, unknown, false},
      {"source with a newer revision", true, at(app(1), 9), true},
      {"another application", true, at(app(2), 6), false},
      // Started in app(2), reading app(1)'s selection: app(2) in front again is where it began.
      {"the application it started in, newer revision", true, at(app(2), 9), true, at(app(2), 5)},
      {"a third application", true, at(app(3), 9), false, at(app(2), 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row keeps tickets and generations of one case from deciding another.
    SelectionCaptureState state;
    const auto ticket = issue(state, c.allowsActivation, 1, c.startedIn);
    EXPECT_EQ(state.accepts(ticket, c.activity), c.accepted);
  }
}

TEST(SelectionCaptureStateTest, StaleTicketsAndMenuHandoff) {
  SelectionCaptureState state;
  // With no ticket ever set, even a default-built ticket and activity must be refused.
  EXPECT_FALSE(state.accepts(SelectionCaptureTicket{}, ApplicationActivitySnapshot{}));
  // The ticket is frontmost only, so the later acceptance of app(2) and of this application can
  // come only from the admitted hand-off.
  const auto ticket = issue(state, false);
  SelectionCaptureTicket older = ticket;
  older.generation -= 1;
  EXPECT_FALSE(state.accepts(older, ticket.activity));
  // An admitted hand-off activity is accepted, this application too; unknown is not.
  const ApplicationActivitySnapshot menu = at(app(2), 6);
  // Admission is checked against the current ticket: with an older generation it leaves no
  // hand-off activity behind.
  state.admitMenuHandoff(menu, older);
  EXPECT_FALSE(state.menuHandoffActivity());
  state.admitMenuHandoff(menu, ticket);
  EXPECT_TRUE(state.accepts(ticket, menu));
  // Revision 7 is not the admitted 6, so this application passes without matching the admitted
  // snapshot.
  EXPECT_TRUE(state.accepts(ticket, {ActiveApplication::glossweave(), 7}));
  EXPECT_FALSE(state.accepts(ticket, {ActiveApplication::unknown(), 7}));
  // Cancelling ends both the ticket and the hand-off, so even the activity the capture started in
  // is refused afterwards.
  state.cancel();
  EXPECT_FALSE(state.accepts(ticket, ticket.activity));
  EXPECT_FALSE(state.menuHandoffActivity());
}

// A capture is affected only by changes to its own connection, and an idle state by none. With
// epoch 3 both values of the flag affect it; without an epoch only false does.
TEST(SelectionCaptureStateTest, ConnectionChanges) {
  SelectionCaptureState state;
  EXPECT_FALSE(state.isAffected(kConnection, false));
  issue(state, true, 3);
  EXPECT_FALSE(state.isAffected(ConnectionID{"other"}, false));
  EXPECT_TRUE(state.isAffected(kConnection, false));
  EXPECT_TRUE(state.isAffected(kConnection, true));
  issue(state, true, std::nullopt);  // made before the connection had an identity
  EXPECT_TRUE(state.isAffected(kConnection, false));
  EXPECT_FALSE(state.isAffected(kConnection, true));
}

class ContextTest : public ::testing::Test {
 protected:
  // The store's callbacks do nothing and selections come from the script, so only the context's
  // own behaviour is under test. A nullopt source makes a context that belongs to no application.
  std::shared_ptr<AppConversationContext> make(std::optional<SourceApplicationID> source) {
    auto repository = std::make_shared<testing::ScriptedRepository>();
    auto store = std::make_shared<TranslationStore>(
        executor, repository, [] { return testing::scriptedSelection(); },
        [](const TranslationSelection&) { return true; }, [](const TranslationSelection&) {},
        [](const TranslationSelection&, const ProviderFailure&) {});
    auto conversation = std::make_unique<TranslationConversation>(store, [] { return nullptr; });
    return std::make_shared<AppConversationContext>(executor, source, kConnection, std::move(conversation));
  }
  // The store and the context run on this one executor, so advance() is what moves the copied
  // timer; no real time passes.
  ManualExecutor executor;
};

TEST_F(ContextTest, CopiedLastsUntilTheTimeAfterTheLastCopy) {
  auto context = make(app(1));
  int notifications = 0;
  auto subscription = context->observe([&] { ++notifications; });
  context->didCopy();
  executor.advance(1s);
  context->didCopy();
  // The copies are at 0 s and 1 s. This reaches 2.7 s, past the point where a timer from the first
  // copy would have cleared the flag; it falls at 2.8 s, 1.8 s after the second copy.
  executor.advance(1700ms);
  EXPECT_TRUE(context->copied());
  executor.advance(100ms);
  EXPECT_FALSE(context->copied());
  EXPECT_EQ(notifications, 2);  // set once, cleared once (the second copy kept it set)

  context->didCopy();
  context->clear();
  EXPECT_FALSE(context->copied());
  executor.advance(2s);
  EXPECT_FALSE(context->copied());

  context->didCopy();
  // Proves a timer is really waiting, otherwise destroying the context before advancing would show
  // nothing.
  EXPECT_TRUE(executor.hasPendingWork());
  context.reset();
  executor.advance(2s);  // the timer finds nothing to write
}

TEST_F(ContextTest, FocusRequestsSurviveClearing) {
  auto context = make(std::nullopt);
  EXPECT_FALSE(context->allowsAutomaticRestore());
  EXPECT_TRUE(make(app(1))->allowsAutomaticRestore());
  context->requestEditorFocus();
  context->requestEditorFocus();
  EXPECT_EQ(context->pendingEditorFocus(), 2u);
  context->clear();
  // Clearing drops the pending request but not the counter: after requests 1 and 2 the next one is
  // 3, so a number is not used twice.
  EXPECT_FALSE(context->pendingEditorFocus());
  context->requestEditorFocus();
  EXPECT_EQ(context->focusRequest(), 3u);
  int notifications = 0;
  // Observing starts after the earlier calls, so the count covers the setter alone.
  auto subscription = context->observe([&] { ++notifications; });
  context->setCanRetainSelectedInput(false);  // already false
  EXPECT_EQ(notifications, 0);
}

}  // namespace
}  // namespace glossweave
