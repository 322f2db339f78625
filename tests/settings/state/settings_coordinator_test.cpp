#include "settings/settings_coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async_value.h"
#include "base/manual_executor.h"

namespace glossweave {
namespace {

Task<bool> answerAtOnce(bool granted) {
  co_return granted;
}

// A check that answers only when the test completes `answer` (as a slow bus would).
Task<bool> answerLater(AsyncValue<bool> answer) {
  co_return co_await answer.wait();
}

Task<bool> failToAnswer() {
  throw std::runtime_error("no accessibility bus");
  co_return true;
}

class SettingsCoordinatorTest : public ::testing::Test {
 protected:
  std::unique_ptr<SettingsCoordinator> make(UserDefaults* preferences) {
    auto coordinator = std::make_unique<SettingsCoordinator>(preferences, executor, [this] {
      ++permissionChecks;
      return answerAtOnce(permission);
    });
    coordinator->setOnVisibleProviderChange(
        [this](std::optional<ProviderKind> kind) { reports.push_back(kind); });
    return coordinator;
  }

  ManualExecutor executor;
  InMemoryUserDefaults defaults;
  bool permission = false;
  int permissionChecks = 0;
  std::vector<std::optional<ProviderKind>> reports;
};

struct StoredPageCase {
  const char* name;
  std::optional<std::string> stored;
  SettingsPage expectedPage;
  // What the key holds afterwards.
  std::optional<std::string> storedAfter;
};

void PrintTo(const StoredPageCase& c, std::ostream* os) {
  *os << c.name;
}

class StoredPageTest : public SettingsCoordinatorTest,
                       public ::testing::WithParamInterface<StoredPageCase> {};

TEST_P(StoredPageTest, TheFirstOpeningRestoresRecognisedPagesAndRewritesLegacyNames) {
  const StoredPageCase& c = GetParam();
  if (c.stored) defaults.setValue(SettingsCoordinator::kSelectedPageKey, *c.stored);
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  coordinator.open(ProviderKind::chatGPT);
  EXPECT_EQ(coordinator.page(), c.expectedPage);
  EXPECT_EQ(defaults.string(SettingsCoordinator::kSelectedPageKey), c.storedAfter);
  EXPECT_TRUE(defaults.boolean(SettingsCoordinator::kPresentedKey));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredPageTest,
    ::testing::Values(StoredPageCase{"Nothing", std::nullopt, SettingsPage::introduction, std::nullopt},
                      StoredPageCase{"Account", "account", SettingsPage::translation, "translation"},
                      StoredPageCase{"GettingStarted", "gettingStarted", SettingsPage::introduction,
                                     "introduction"},
                      StoredPageCase{"Current", "help", SettingsPage::help, "help"},
                      StoredPageCase{"WrongCase", "Help", SettingsPage::introduction, "Help"},
                      StoredPageCase{"Unknown", "advanced", SettingsPage::introduction, "advanced"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsCoordinatorTest, FirstOpeningWithNothingStoredWritesOnlyThePresentedFlag) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  coordinator.open(ProviderKind::openRouter);
  EXPECT_EQ(defaults.values().size(), 1u);
  EXPECT_TRUE(defaults.boolean(SettingsCoordinator::kPresentedKey));
  EXPECT_EQ(coordinator.provider(), ProviderKind::openRouter);
}

TEST_F(SettingsCoordinatorTest, ASecondOpeningNeitherRestoresNorAdoptsTheDefaultButRechecksAndMarks) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  coordinator.open(ProviderKind::chatGPT);
  coordinator.select(SettingsPage::language);
  coordinator.markClosed();
  defaults.setValue(SettingsCoordinator::kSelectedPageKey, std::string("help"));
  defaults.removeValue(SettingsCoordinator::kPresentedKey);
  permission = true;
  coordinator.open(ProviderKind::openRouter);
  executor.runUntilIdle();
  EXPECT_EQ(coordinator.page(), SettingsPage::language);
  EXPECT_EQ(coordinator.provider(), ProviderKind::chatGPT);
  EXPECT_TRUE(coordinator.permissionGranted());
  EXPECT_TRUE(defaults.boolean(SettingsCoordinator::kPresentedKey));
}

TEST_F(SettingsCoordinatorTest, ProvidersThatSettingsDoNotOfferAreIgnored) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  coordinator.open(ProviderKind::ollamaCloud);
  EXPECT_EQ(coordinator.provider(), ProviderKind::chatGPT);
  coordinator.select(SettingsPage::translation, ProviderKind::openRouter);
  coordinator.select(SettingsPage::translation, ProviderKind::ollamaCloud);
  coordinator.setProvider(ProviderKind::ollamaCloud);
  EXPECT_EQ(coordinator.provider(), ProviderKind::openRouter);
}

TEST_F(SettingsCoordinatorTest, TheVisibleProviderIsReportedExactlyOncePerChange) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  coordinator.open(ProviderKind::chatGPT);
  coordinator.windowVisibilityChanged(true);
  EXPECT_TRUE(reports.empty());  // the introduction page shows no provider

  coordinator.select(SettingsPage::translation, ProviderKind::openRouter);
  coordinator.select(SettingsPage::translation, ProviderKind::openRouter);
  coordinator.windowVisibilityChanged(true);
  coordinator.setProvider(ProviderKind::openRouter);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], ProviderKind::openRouter);

  coordinator.setProvider(ProviderKind::chatGPT);
  coordinator.windowVisibilityChanged(false);  // miniaturised or covered
  coordinator.windowVisibilityChanged(false);
  coordinator.windowVisibilityChanged(true);
  coordinator.select(SettingsPage::help);
  coordinator.select(SettingsPage::translation);
  coordinator.markClosed();
  coordinator.markClosed();
  const std::vector<std::optional<ProviderKind>> expected{
      ProviderKind::openRouter, ProviderKind::chatGPT, std::nullopt, ProviderKind::chatGPT, std::nullopt,
      ProviderKind::chatGPT,    std::nullopt};
  EXPECT_EQ(reports, expected);
}

TEST_F(SettingsCoordinatorTest, AVisibilityReportAfterClosingStaysFalse) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  coordinator.open(ProviderKind::chatGPT);
  coordinator.select(SettingsPage::translation);
  coordinator.markClosed();
  coordinator.windowVisibilityChanged(true);
  EXPECT_FALSE(coordinator.isWindowVisible());
  EXPECT_EQ(coordinator.visibleProvider(), std::nullopt);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SettingsCoordinatorTest, ChoosingThePageShownWritesNothingButChecksThePermissionAgain) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  coordinator.open(ProviderKind::chatGPT);
  coordinator.select(SettingsPage::permissions);
  defaults.setValue(SettingsCoordinator::kSelectedPageKey, std::string("marker"));
  const int checks = permissionChecks;
  permission = true;
  coordinator.select(SettingsPage::permissions);
  EXPECT_EQ(permissionChecks, checks + 1);
  executor.runUntilIdle();
  EXPECT_TRUE(coordinator.permissionGranted());
  EXPECT_EQ(defaults.string(SettingsCoordinator::kSelectedPageKey), "marker");
}

// The permissions page follows accessibility by itself while it is shown in a shown window (the
// helper giving up or starting again reports no event): it is checked again every 2 s, and no more
// once another page, or no window, is shown.
TEST_F(SettingsCoordinatorTest, ThePermissionsPageFollowsAccessibilityWhileItIsShown) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  std::optional<std::string> problem;
  coordinator.setPermissionProblemSource([&] { return problem; });
  permission = true;
  coordinator.open(ProviderKind::chatGPT);
  coordinator.windowVisibilityChanged(true);
  coordinator.select(SettingsPage::permissions);
  executor.runUntilIdle();
  EXPECT_TRUE(coordinator.permissionGranted());
  // The helper gives up while the page is shown.
  permission = false;
  problem = "permission.accessibility_helper_ending";
  executor.advance(SettingsCoordinator::permissionFollowInterval);
  executor.runUntilIdle();
  EXPECT_FALSE(coordinator.permissionGranted());
  EXPECT_EQ(coordinator.permissionProblem(), problem);
  // It comes back.
  permission = true;
  problem.reset();
  executor.advance(SettingsCoordinator::permissionFollowInterval);
  executor.runUntilIdle();
  EXPECT_TRUE(coordinator.permissionGranted());
  EXPECT_EQ(coordinator.permissionProblem(), std::nullopt);

  struct Leaving {
    const char* name;
    std::function<void()> leave;
  };
  const std::vector<Leaving> leavings = {
      {"another page", [&] { coordinator.select(SettingsPage::help); }},
      {"the window hidden", [&] { coordinator.windowVisibilityChanged(false); }},
      {"the window closed", [&] { coordinator.markClosed(); }},
  };
  for (const Leaving& leaving : leavings) {
    SCOPED_TRACE(leaving.name);
    coordinator.open(ProviderKind::chatGPT);
    coordinator.windowVisibilityChanged(true);
    coordinator.select(SettingsPage::permissions);
    leaving.leave();
    executor.runUntilIdle();
    const int checks = permissionChecks;
    executor.advance(10 * SettingsCoordinator::permissionFollowInterval);
    executor.runUntilIdle();
    EXPECT_EQ(permissionChecks, checks);
  }
}

TEST_F(SettingsCoordinatorTest, NothingIsCheckedBeforeTheFirstOpeningAndNothingStoredWithoutDefaults) {
  auto owner = make(nullptr);
  SettingsCoordinator& coordinator = *owner;
  EXPECT_EQ(permissionChecks, 0);
  coordinator.open(ProviderKind::chatGPT);
  coordinator.select(SettingsPage::updates);
  EXPECT_EQ(coordinator.page(), SettingsPage::updates);
  EXPECT_EQ(permissionChecks, 2);
}

TEST_F(SettingsCoordinatorTest, ObserversAreToldOnlyOfRealChanges) {
  auto owner = make(&defaults);
  SettingsCoordinator& coordinator = *owner;
  int notifications = 0;
  Subscription subscription = coordinator.observe([&] { ++notifications; });
  coordinator.open(ProviderKind::chatGPT);
  EXPECT_EQ(notifications, 1);  // one update for the whole opening
  coordinator.select(SettingsPage::introduction);
  coordinator.setProvider(ProviderKind::chatGPT);
  EXPECT_EQ(notifications, 1);
}

// The check asks another process and may take long: the coordinator must neither wait for it nor let
// an older, slower answer overwrite a newer one.
class SlowPermissionCheckTest : public ::testing::Test {
 protected:
  SettingsCoordinator& make() {
    coordinator = std::make_unique<SettingsCoordinator>(&defaults, executor, [this] {
      answers.emplace_back();
      return answerLater(answers.back());
    });
    return *coordinator;
  }

  ManualExecutor executor;
  InMemoryUserDefaults defaults;
  std::vector<AsyncValue<bool>> answers;
  std::unique_ptr<SettingsCoordinator> coordinator;
};

TEST_F(SlowPermissionCheckTest, OpeningDoesNotWaitAndTheLateAnswerIsAppliedOnTheExecutor) {
  SettingsCoordinator& settings = make();
  int notifications = 0;
  Subscription subscription = settings.observe([&] { ++notifications; });
  settings.open(ProviderKind::chatGPT);  // returns although the check has not answered
  executor.runUntilIdle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(settings.permissionGranted());
  const int beforeAnswer = notifications;

  answers[0].complete(true);
  EXPECT_FALSE(settings.permissionGranted());  // applied on the executor, not on the answering thread
  executor.runUntilIdle();
  EXPECT_TRUE(settings.permissionGranted());
  EXPECT_EQ(notifications, beforeAnswer + 1);
}

TEST_F(SlowPermissionCheckTest, AnOlderAnswerArrivingLastIsDropped) {
  SettingsCoordinator& settings = make();
  settings.open(ProviderKind::chatGPT);        // check 0
  settings.select(SettingsPage::permissions);  // check 1
  executor.runUntilIdle();
  ASSERT_EQ(answers.size(), 2u);
  answers[1].complete(true);
  executor.runUntilIdle();
  EXPECT_TRUE(settings.permissionGranted());
  answers[0].complete(false);  // stale: started before the one already applied
  executor.runUntilIdle();
  EXPECT_TRUE(settings.permissionGranted());

  settings.refreshPermission();  // the application became active: check 2
  settings.refreshPermission();  // and again: check 3
  executor.runUntilIdle();
  ASSERT_EQ(answers.size(), 4u);
  answers[3].complete(false);
  answers[2].complete(true);
  executor.runUntilIdle();
  EXPECT_FALSE(settings.permissionGranted());
}

TEST_F(SlowPermissionCheckTest, AnAnswerAfterTheCoordinatorIsGoneTouchesNothing) {
  SettingsCoordinator& settings = make();
  settings.open(ProviderKind::chatGPT);
  executor.runUntilIdle();
  ASSERT_EQ(answers.size(), 1u);
  coordinator.reset();
  answers[0].complete(true);
  executor.runUntilIdle();  // AddressSanitizer reports any use of the destroyed coordinator
  SUCCEED();
}

TEST(SettingsCoordinatorFailureTest, ACheckThatFailsCountsAsNotGranted) {
  ManualExecutor executor;
  bool fails = false;
  SettingsCoordinator settings(nullptr, executor,
                               [&] { return fails ? failToAnswer() : answerAtOnce(true); });
  settings.open(ProviderKind::chatGPT);
  executor.runUntilIdle();
  ASSERT_TRUE(settings.permissionGranted());
  fails = true;
  settings.refreshPermission();
  executor.runUntilIdle();
  EXPECT_FALSE(settings.permissionGranted());
}

TEST(SettingsPageTest, RawValuesAreExactAndInSidebarOrder) {
  const auto pages = allCases<SettingsPage>();
  std::vector<std::string> raw;
  for (SettingsPage page : pages) raw.emplace_back(rawValue(page));
  EXPECT_EQ(raw, (std::vector<std::string>{"introduction", "translation", "permissions", "help", "language",
                                           "updates"}));
  EXPECT_EQ(fromRawValue<SettingsPage>("Translation"), std::nullopt);
  EXPECT_EQ(fromRawValue<SettingsPage>("account"), std::nullopt);
}

}  // namespace
}  // namespace glossweave
