// Identities, activity revisions and the selection vocabulary.

#include <gtest/gtest.h>

#include <unordered_set>

#include "localization/l10n.h"
#include "selection/selection_model.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Kind = SelectionIssue::Kind;

// Checks the values that the selection code compares and passes around: source identities,
// activity snapshots, targets, text kinds, issues and read outcomes. Many of the checks pin down
// which differences make two values unequal, because callers tell one selection or source from
// another that way. The sources a and b share a launch time and differ only in process id. The
// issue tests look at displayed strings and therefore configure localization first.
const WallTime launch = WallTime(std::chrono::seconds(1'700'000'000));
const SourceApplicationID a{501, launch};
const SourceApplicationID b{502, launch};

TEST(ApplicationActivityState, RevisionsFollowChangesToOtherApplications) {
  struct Step {
    ActiveApplication live;
    std::uint64_t revision;
  };
  // One state runs through all the rows, so their order matters. The revision rises when the
  // application differs from the one seen just before, unless the new one is this application.
  // Going from a to this application keeps 1, and coming back to a gives 2, though no other source
  // was in between.
  const std::vector<Step> steps = {
      {ActiveApplication::unknown(), 0},    {ActiveApplication::glossweave(), 0},
      {ActiveApplication::source(a), 1},    {ActiveApplication::source(a), 1},
      {ActiveApplication::glossweave(), 1}, {ActiveApplication::source(a), 2},
      {ActiveApplication::source(b), 3},    {ActiveApplication::unknown(), 4},
      {ActiveApplication::glossweave(), 4}, {ActiveApplication::glossweave(), 4},
  };
  ApplicationActivityState state;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto snapshot = state.snapshot(steps[i].live);
    EXPECT_EQ(snapshot, (ApplicationActivitySnapshot{steps[i].live, steps[i].revision}));
    // This application is remembered as the current one even though it leaves the revision alone;
    // that is why a return to the same source counts as a change.
    EXPECT_EQ(state.currentApplication, steps[i].live);
  }
}

TEST(ApplicationActivityState, RevisionWraps) {
  // The counter is unsigned, so one step past its maximum is 0. A newer revision is therefore not
  // always the larger number.
  ApplicationActivityState state{ActiveApplication::unknown(), UINT64_MAX};
  EXPECT_EQ(state.snapshot(ActiveApplication::source(a)).revision, 0u);
}

TEST(SourceApplicationID, ARelaunchIsAnotherSource) {
  // A system can give a process id out again once its process has ended, so the launch time is
  // part of the identity. One nanosecond of difference is enough.
  const SourceApplicationID relaunched{501, launch + 1ns};
  EXPECT_NE(a, relaunched);
  EXPECT_EQ(a, (SourceApplicationID{501, launch}));
  // Equal identities must hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<SourceApplicationID>{}(a),
            std::hash<SourceApplicationID>{}(SourceApplicationID{501, launch}));
  std::unordered_set<SourceApplicationID> set{a, relaunched, b};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_NE(ActiveApplication::source(a), ActiveApplication::glossweave());
  EXPECT_NE(ActiveApplication::source(a), ActiveApplication::unknown());
  EXPECT_NE(ActiveApplication::glossweave(), ActiveApplication::unknown());
  EXPECT_NE(ActiveApplication::source(a), ActiveApplication::source(relaunched));
}

TEST(SelectionTarget, EqualByIdentifierAndSourceOnly) {
  auto first = std::make_shared<AccessibilityTargetReference>(std::make_shared<AXElementHandle>(), nullptr);
  auto second = std::make_shared<AccessibilityTargetReference>(std::make_shared<AXElementHandle>(), nullptr);
  SelectionTarget target = SelectionTarget::make(a, first);
  // Keeps the identifier and the source but swaps the reference, which equality ignores. The last
  // check does the reverse: same identifier and reference, other source.
  SelectionTarget sameWithOtherReference{target.id, a, second};
  EXPECT_EQ(target, sameWithOtherReference);
  EXPECT_NE(target, SelectionTarget::make(a, first));  // a new target for the same place
  EXPECT_NE(target, (SelectionTarget{target.id, b, first}));
}

TEST(SelectionTextClassification, Table) {
  struct Row {
    const char* role;
    std::optional<bool> value;
    std::optional<bool> selectedText;
    SelectionTextKind expected;
  };
  // A true in either column makes the text editable whatever its role. Without one, static text is
  // read-only even when nothing is known, while a text field needs false in both columns: a single
  // false beside an unknown stays unknown.
  const std::vector<Row> rows = {
      {"AXTextArea", std::nullopt, true, SelectionTextKind::editable},
      {"AXWebArea", true, false, SelectionTextKind::editable},
      {"AXStaticText", false, false, SelectionTextKind::readOnly},
      {"AXStaticText", std::nullopt, std::nullopt, SelectionTextKind::readOnly},
      {"AXStaticText", true, std::nullopt, SelectionTextKind::editable},
      {"AXTextField", false, std::nullopt, SelectionTextKind::unknown},
      {"AXTextField", std::nullopt, false, SelectionTextKind::unknown},
      {"AXTextField", false, false, SelectionTextKind::readOnly},
      {"AXGroup", std::nullopt, std::nullopt, SelectionTextKind::unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.role);
    EXPECT_EQ(SelectionTextClassification::classify(row.role, row.value, row.selectedText), row.expected);
  }
}

class SelectionIssueTest : public ::testing::Test {
 protected:
  // Titles and bodies come from localization, so a language is set before each test. The expected
  // strings are looked up the same way and not spelled out.
  void SetUp() override { L10n::configure(std::string_view("en"), {}); }
};

TEST_F(SelectionIssueTest, InvalidSourceShowsTheRefusalAndNoBody) {
  TranslationError tooLong(TranslationError::Code::sourceTooLong);
  SelectionIssue issue = SelectionIssue::invalidSource(tooLong);
  EXPECT_EQ(issue.title(), TranslationError::userMessage(tooLong));
  EXPECT_FALSE(issue.detail());
  EXPECT_EQ(issue, SelectionIssue::invalidSource(tooLong));
  // The error inside takes part in equality: two issues of the same kind differ when their codes
  // do.
  EXPECT_NE(issue, SelectionIssue::invalidSource(TranslationError(TranslationError::Code::emptySource)));
  EXPECT_NE(issue, SelectionIssue(Kind::unavailable));
  EXPECT_EQ(SelectionIssue(Kind::noSelection).title(), L10n::string("selection.empty_title", "Localizable"));
  EXPECT_EQ(SelectionIssue(Kind::noSelection).detail(), L10n::string("selection.empty_body", "Localizable"));
}

TEST(SelectionReadOutcome, EveryFieldCounts) {
  SelectionReadOutcome outcome{a, SelectionReadResult::selected("text"), SelectionTextKind::editable};
  // The text is compared exactly, so one trailing space makes another outcome.
  EXPECT_NE(outcome,
            (SelectionReadOutcome{a, SelectionReadResult::selected("text "), SelectionTextKind::editable}));
  EXPECT_NE(outcome,
            (SelectionReadOutcome{a, SelectionReadResult::selected("text"), SelectionTextKind::readOnly}));
  EXPECT_EQ(outcome,
            (SelectionReadOutcome{a, SelectionReadResult::selected("text"), SelectionTextKind::editable}));
}

TEST(SelectionAccessFailure, ConversionRule) {
  // Only the access failure keeps its own kind. A cancellation and an unrelated exception both
  // become unavailable, and the message "x" is dropped.
  EXPECT_EQ(selectionIssue(std::make_exception_ptr(SelectionAccessFailure(Kind::protectedContent))),
            SelectionIssue(Kind::protectedContent));
  EXPECT_EQ(selectionIssue(std::make_exception_ptr(CancelledError())), SelectionIssue(Kind::unavailable));
  EXPECT_EQ(selectionIssue(std::make_exception_ptr(std::runtime_error("x"))),
            SelectionIssue(Kind::unavailable));
}

}  // namespace
}  // namespace glossweave
