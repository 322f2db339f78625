// What the popup asks of the session: a presentation it dropped before displaying it, and a
// conversation's connection as plain values, with whether it can translate.

#include "session/session_fixture.h"

namespace glossweave {
namespace {

using testing::SessionTest;

TEST_F(SessionTest, ADroppedPresentationPutsAwayOnlyTheLatestAndEmitsNothing) {
  connectChatGPT();
  const Uuid id = captureFrom(editor, "Bonjour");
  ASSERT_TRUE(session->displayedTicket());
  const PopupPresentationTicket shown = *session->displayedTicket();
  const std::uint64_t revision = session->contexts().presentationRevision();
  ASSERT_EQ(shown.revision, revision);
  takeEffects();

  PopupPresentationTicket other = shown;
  other.revision = revision + 5;
  session->popupDiscarded(other);
  EXPECT_EQ(session->contexts().presentationRevision(), revision);
  EXPECT_EQ(session->phase(), SessionPhase::conversation(id));

  session->popupDiscarded(shown);
  EXPECT_GT(session->contexts().presentationRevision(), revision);
  EXPECT_EQ(session->phase(), SessionPhase::closed());
  // The window is hidden already: the suspension's effect goes nowhere.
  EXPECT_TRUE(takeEffects().empty());
}

TEST_F(SessionTest, AConversationsConnectionAsThePopupShowsIt) {
  const ConnectionID id = connection(ProviderKind::chatGPT).id();
  const std::optional<ConnectionPresentation> restoring = session->connectionPresentation(id);
  ASSERT_TRUE(restoring);
  EXPECT_EQ(restoring->kind, ProviderKind::chatGPT);
  EXPECT_TRUE(restoring->isRestoring);
  EXPECT_FALSE(restoring->hasEstablishedIdentity);
  EXPECT_FALSE(session->canTranslate(id));

  int changes = 0;
  Subscription watch = session->observeConnection(id, [&] { ++changes; });
  connectChatGPT();
  EXPECT_GT(changes, 0);
  const std::optional<ConnectionPresentation> connected = session->connectionPresentation(id);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->isRestoring);
  EXPECT_TRUE(connected->hasEstablishedIdentity);
  EXPECT_TRUE(session->canTranslate(id));

  // An identifier no connection has.
  const ConnectionID unknown{"no-such-connection"};
  EXPECT_FALSE(session->connectionPresentation(unknown));
  EXPECT_FALSE(session->canTranslate(unknown));
  EXPECT_FALSE(session->observeConnection(unknown, [] {}).isActive());
}

}  // namespace
}  // namespace glossweave
