#include "settings/app_updater.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/manual_executor.h"
#include "localization/l10n.h"

namespace glossweave {
namespace {

// The translation session's busy state as the updater sees it: observable, changed by the test.
class FakeSession : public Observable {
 public:
  bool busy() const { return busy_; }
  void setBusy(bool value) { setProperty(busy_, value); }
  // Another observed value that changes without ending the work.
  void touch() { notifyObservers(); }

 private:
  bool busy_ = false;
};

// A scriptable self-update framework.
class FakeFramework : public SelfUpdateFramework, public Observable {
 public:
  void clearFeedURLFromUserDefaults() override { ++clears; }
  void startUpdater() override {
    ++starts;
    if (startFailure) throw UpdaterStartError(*startFailure);
  }
  bool canCheckForUpdates() const override { return canCheck; }
  bool automaticallyChecksForUpdates() const override { return automaticChecks; }
  void setAutomaticallyChecksForUpdates(bool value) override {
    automaticChecks = value;
    notifyObservers();
  }
  bool automaticallyDownloadsUpdates() const override { return automaticDownloads; }
  void setAutomaticallyDownloadsUpdates(bool value) override {
    automaticDownloads = value;
    notifyObservers();
  }
  Subscription observeProperties(std::function<void()> observer) override {
    return observe(std::move(observer));
  }
  void checkForUpdates() override { ++checks; }
  void setCanCheck(bool value) {
    canCheck = value;
    notifyObservers();
  }

  std::optional<std::string> startFailure;
  bool canCheck = true;
  bool automaticChecks = true;
  bool automaticDownloads = false;
  int clears = 0;
  int starts = 0;
  int checks = 0;
};

class AppUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { L10n::configure("en", {}); }

  std::unique_ptr<AppUpdater> make(std::optional<std::string> feed) {
    auto updater = std::make_unique<AppUpdater>(
        executor, [this] { return session.busy(); },
        [this](std::function<void()> onChange) { return session.observe(std::move(onChange)); },
        std::move(feed),
        [this](AppUpdater&) {
          ++frameworksMade;
          auto made = std::make_unique<FakeFramework>();
          made->startFailure = startFailure;
          framework = made.get();
          return made;
        });
    updater->setOnMenuChange([this] { ++menuChanges; });
    updater->setOnPresentUpdate([this] { ++presentations; });
    return updater;
  }

  ManualExecutor executor;
  FakeSession session;
  FakeFramework* framework = nullptr;
  std::optional<std::string> startFailure;
  int frameworksMade = 0;
  int menuChanges = 0;
  int presentations = 0;
};

class UntrustedFeedTest : public AppUpdaterTest,
                          public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(UntrustedFeedTest, LeavesTheUpdaterOffWithoutAnError) {
  auto updater = make(GetParam());
  updater->start();
  EXPECT_EQ(frameworksMade, 0);
  EXPECT_FALSE(updater->isAvailable());
  EXPECT_FALSE(updater->canCheck());
  EXPECT_EQ(updater->errorMessage(), std::nullopt);
  updater->check();
  EXPECT_EQ(presentations, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, UntrustedFeedTest,
                         ::testing::Values(std::nullopt, "http://updates.example.com/feed.xml",
                                           "https://updates.example.com/feed.xml?channel=beta",
                                           "https://updates.example.com/feed.xml#top",
                                           "https://user@updates.example.com/feed.xml",
                                           "https://user:pass@updates.example.com/feed.xml",
                                           "HTTPS://updates.example.com/feed.xml", "not a url"));

TEST_F(AppUpdaterTest, ThePackageManagedBuildNeverStartsAnUpdater) {
  auto updater = AppUpdater::packageManaged(
      executor, [] { return false; }, nullptr);
  updater->start();
  EXPECT_EQ(updater->controller(), nullptr);
  EXPECT_FALSE(updater->isAvailable());
}

TEST_F(AppUpdaterTest, ATrustedFeedStartsOneFrameworkThatIsMirrored) {
  auto updater = make("https://updates.example.com/feed.xml");
  updater->start();
  updater->start();
  EXPECT_EQ(frameworksMade, 1);
  EXPECT_EQ(framework->clears, 1);
  EXPECT_TRUE(updater->isAvailable());
  EXPECT_TRUE(updater->canCheck());
  EXPECT_TRUE(updater->automaticChecks());
  EXPECT_EQ(updater->feedURLString(), "https://updates.example.com/feed.xml");
  EXPECT_GE(menuChanges, 1);
  framework->setAutomaticallyDownloadsUpdates(true);
  EXPECT_TRUE(updater->automaticDownloads());
  framework->setCanCheck(false);
  EXPECT_FALSE(updater->canCheck());
}

TEST_F(AppUpdaterTest, AFailedStartIsShownUntilACheckClearsIt) {
  startFailure = "no feed signature";
  auto updater = make("https://updates.example.com/feed.xml");
  updater->start();
  EXPECT_FALSE(updater->isAvailable());
  EXPECT_EQ(updater->errorMessage(), "The updater could not start: no feed signature");
  updater->check();
  EXPECT_EQ(updater->errorMessage(), std::nullopt);
}

TEST_F(AppUpdaterTest, ABusySessionRefusesTheCheckAndTheNextIdleCheckGoesThrough) {
  auto updater = make("https://updates.example.com/feed.xml");
  updater->start();
  session.setBusy(true);
  updater->check();
  EXPECT_EQ(updater->errorMessage(), "Finish the current translation before checking for updates.");
  EXPECT_EQ(presentations, 0);
  EXPECT_EQ(framework->checks, 0);
  session.setBusy(false);
  updater->check();
  EXPECT_EQ(updater->errorMessage(), std::nullopt);
  EXPECT_EQ(presentations, 1);
  EXPECT_EQ(framework->checks, 1);

  framework->setCanCheck(false);
  session.setBusy(true);
  updater->check();  // cannot check: nothing changes, not even the failure
  EXPECT_EQ(updater->errorMessage(), std::nullopt);
}

TEST_F(AppUpdaterTest, AnUpdateAboutToBeShownOffersInstallationUntilItsSessionEnds) {
  auto updater = make("https://updates.example.com/feed.xml");
  updater->start();
  const int before = menuChanges;
  updater->willPresentUpdate(false, "2.1");  // found by a scheduled check
  EXPECT_EQ(updater->availableVersion(), "2.1");
  EXPECT_EQ(menuChanges, before + 1);
  EXPECT_EQ(presentations, 0);
  updater->willPresentUpdate(true, "2.1");
  EXPECT_EQ(presentations, 1);
  updater->willFinishUpdateSession();
  EXPECT_EQ(updater->availableVersion(), std::nullopt);
}

TEST_F(AppUpdaterTest, TheErrorTextFollowsTheInterfaceLanguage) {
  auto updater = make("https://updates.example.com/feed.xml");
  updater->start();
  session.setBusy(true);
  updater->check();
  L10n::configure("ko", {});
  updater->refreshLocalizedPresentation();
  EXPECT_EQ(updater->localizationRevision(), 1);
  EXPECT_EQ(updater->errorMessage(), "업데이트를 확인하기 전에 현재 번역을 마치세요.");
  L10n::configure("en", {});
}

// The relaunch gate.

class RelaunchGateTest : public AppUpdaterTest {
 protected:
  UpdateRelaunchGate gate{
      executor, [this] { return session.busy(); },
      [this](std::function<void()> onChange) { return session.observe(std::move(onChange)); }};
  int relaunches = 0;
  std::function<void()> relaunch(int weight = 1) {
    return [this, weight] { relaunches += weight; };
  }
};

TEST_F(RelaunchGateTest, AnIdleSessionRelaunchesAtOnce) {
  EXPECT_FALSE(gate.postpone(relaunch()));
  EXPECT_EQ(relaunches, 0);  // the framework relaunches by itself
}

TEST_F(RelaunchGateTest, AHeldRelaunchRunsOnceWhenTheTranslationEnds) {
  session.setBusy(true);
  EXPECT_TRUE(gate.postpone(relaunch()));
  session.touch();  // something else changed; still busy
  executor.runUntilIdle();
  EXPECT_EQ(relaunches, 0);
  EXPECT_TRUE(gate.isHolding());
  session.setBusy(false);
  EXPECT_EQ(relaunches, 0);  // evaluated again on a later turn, not inside the change
  executor.runUntilIdle();
  EXPECT_EQ(relaunches, 1);
  session.setBusy(true);
  session.setBusy(false);
  executor.runUntilIdle();
  EXPECT_EQ(relaunches, 1);
  EXPECT_FALSE(gate.isHolding());
}

TEST_F(RelaunchGateTest, FinishingOrAbortingDropsTheHeldRelaunch) {
  auto updater = make("https://updates.example.com/feed.xml");
  updater->start();
  session.setBusy(true);
  EXPECT_TRUE(updater->shouldPostponeRelaunch(relaunch()));
  updater->willFinishUpdateSession();
  session.setBusy(false);
  executor.runUntilIdle();
  EXPECT_EQ(relaunches, 0);

  session.setBusy(true);
  EXPECT_TRUE(updater->shouldPostponeRelaunch(relaunch()));
  updater->didAbortWithError();
  session.setBusy(false);
  executor.runUntilIdle();
  EXPECT_EQ(relaunches, 0);
}

TEST_F(RelaunchGateTest, ASecondPostponementWins) {
  session.setBusy(true);
  EXPECT_TRUE(gate.postpone(relaunch(1)));
  EXPECT_TRUE(gate.postpone(relaunch(10)));
  session.setBusy(false);
  executor.runUntilIdle();
  EXPECT_EQ(relaunches, 10);
}

TEST_F(RelaunchGateTest, AGateDestroyedWhileWaitingRunsNothing) {
  session.setBusy(true);
  {
    UpdateRelaunchGate shortLived{
        executor, [this] { return session.busy(); },
        [this](std::function<void()> onChange) { return session.observe(std::move(onChange)); }};
    EXPECT_TRUE(shortLived.postpone(relaunch()));
  }
  session.setBusy(false);
  executor.runUntilIdle();
  EXPECT_EQ(relaunches, 0);
}

}  // namespace
}  // namespace glossweave
