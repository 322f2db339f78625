/*
 * Checks equality, and for two enums hashing, of the values that describe the popup: what it
 * shows, the ticket for one presentation, the effect asked for, and the session's phase. The usual
 * pattern is to copy a base value, change one field and expect inequality, then build an equal
 * value separately and expect equality. Values that come in several kinds are also compared across
 * kinds. The tests share no mutable state, and a random identifier is kept in a variable wherever
 * two values must agree on it.
 */
#include "session/popup_values.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "session/app_actions.h"

namespace glossweave {
namespace {

const SourceApplicationID kEditor{41, WallTime(std::chrono::seconds(1000))};

TEST(PopupValuesTest, TicketsAndEffectsAreEqualOnlyWhenEveryFieldIs) {
  const Uuid id = Uuid::random();
  const PopupPresentationTicket base{PopupContent::conversation(id), 7, 3, PopupDisplayMode::invocation};
  PopupPresentationTicket otherMode = base;
  otherMode.mode = PopupDisplayMode::restoration;
  PopupPresentationTicket otherRevision = base;
  otherRevision.revision = 8;
  PopupPresentationTicket otherActivity = base;
  otherActivity.activityRevision = 4;

  EXPECT_EQ(base, base);
  // Each copy differs from the base in one field only, so a comparison that skipped that field
  // would fail here. Wrapping both in show() proves that effects compare their ticket and not just
  // their kind.
  for (const auto& other : {otherMode, otherRevision, otherActivity}) {
    EXPECT_NE(base, other);
    EXPECT_NE(PopupEffect::show(base), PopupEffect::show(other));
  }
  EXPECT_EQ(PopupEffect::show(base), PopupEffect::show(base));
  EXPECT_EQ(PopupEffect::none(), PopupEffect::none());
  EXPECT_EQ(PopupEffect::hide(), PopupEffect::hide());
  EXPECT_NE(PopupEffect::none(), PopupEffect::hide());
  EXPECT_NE(PopupEffect::none(), PopupEffect::show(base));
  EXPECT_NE(PopupEffect::hide(), PopupEffect::show(base));
}

TEST(PopupValuesTest, ContentsOfDifferentKindsWithOneIdentifierDiffer) {
  const Uuid id = Uuid::random();
  // The identifier is the same on both sides, so only the kind can tell them apart.
  EXPECT_NE(PopupContent::conversation(id), PopupContent::selectionNotice(id));
  EXPECT_EQ(PopupContent::selectionNotice(id), PopupContent::selectionNotice(id));
  EXPECT_EQ(PopupContent::conversation(id).conversationID(), id);
  // Asking for the identifier of the other kind gives an empty result rather than the
  // conversation's own.
  EXPECT_FALSE(PopupContent::conversation(id).noticeID());
}

TEST(PopupValuesTest, NoticesCompareIdentifierContentAndActivity) {
  const ApplicationActivitySnapshot activity{ActiveApplication::source(kEditor), 5};
  const Uuid id = Uuid::random();
  const SelectionNotice notice{id, SelectionNotice::Content::issue(SelectionIssue::Kind::noSelection),
                               activity};

  SelectionNotice otherID = notice;
  otherID.id = Uuid::random();
  SelectionNotice reading = notice;
  reading.content = SelectionNotice::Content::reading();
  SelectionNotice newerActivity = notice;
  // The application stays the same and only the revision moves from 5 to 6, which is enough to
  // make the notice a different one.
  newerActivity.activity.revision = 6;
  EXPECT_EQ(notice, notice);
  EXPECT_NE(notice, otherID);
  EXPECT_NE(notice, reading);
  EXPECT_NE(notice, newerActivity);

  const auto empty = SelectionNotice::Content::issue(
      SelectionIssue::invalidSource(TranslationError(TranslationError::Code::emptySource)));
  const auto tooLong = SelectionNotice::Content::issue(
      SelectionIssue::invalidSource(TranslationError(TranslationError::Code::sourceTooLong)));
  // Both issues are of the invalidSource kind, so the difference must come from the error code
  // inside.
  EXPECT_NE(empty, tooLong);
  EXPECT_EQ(empty, SelectionNotice::Content::issue(
                       SelectionIssue::invalidSource(TranslationError(TranslationError::Code::emptySource))));
}

TEST(PopupValuesTest, PhasesDifferByPayload) {
  // The kind is reading on both sides; the flag alone separates them.
  EXPECT_NE(SessionPhase::reading(false), SessionPhase::reading(true));
  EXPECT_EQ(SessionPhase::reading(true), SessionPhase::reading(true));
  const Uuid id = Uuid::random();
  EXPECT_EQ(SessionPhase::conversation(id), SessionPhase::conversation(id));
  EXPECT_NE(SessionPhase::conversation(id), SessionPhase::conversation(Uuid::random()));
  EXPECT_NE(SessionPhase::notice(SelectionIssue::Kind::noSelection),
            SessionPhase::notice(SelectionIssue::Kind::unavailable));
  EXPECT_NE(SessionPhase::closed(), SessionPhase::reading(false));
}

TEST(PopupValuesTest, ReasonsAndModesHashByCase) {
  std::unordered_set<PopupSuspensionReason> reasons{PopupSuspensionReason::authorization,
                                                    PopupSuspensionReason::userDismissal,
                                                    PopupSuspensionReason::authorization};
  // authorization is listed twice and must collapse into one entry, which needs hash and equality
  // to agree: three values in, two kept.
  EXPECT_EQ(reasons.size(), 2u);
  std::unordered_set<PopupDisplayMode> modes{PopupDisplayMode::invocation, PopupDisplayMode::selectionRead};
  EXPECT_TRUE(modes.contains(PopupDisplayMode::selectionRead));
  EXPECT_FALSE(modes.contains(PopupDisplayMode::restoration));
}

TEST(PopupValuesTest, AnchorsCompareBothFrames) {
  const PopupAnchor a{{10, 0, 24, 22}, {0, 22, 1920, 1058}};
  PopupAnchor b = a;
  EXPECT_EQ(a, b);
  // One coordinate of the button frame moves from 10 to 11 while the other frame stays equal, so
  // the inequality has to come from the button frame.
  b.buttonFrame.x = 11;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace glossweave
