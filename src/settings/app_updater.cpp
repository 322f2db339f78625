/*
 * Runs an update framework through a controller and holds back its relaunch while the application
 * is busy. `start` creates the controller and subscribes to it; `mirrorProperties` then copies its
 * state into observable properties, which `check` reads. The gate keeps one resume callback at a
 * time and calls it once the busy test turns false. The end of an update session cancels whatever
 * the gate still holds.
 */
#include "settings/app_updater.h"

#include "base/url.h"
#include "localization/l10n.h"

namespace glossweave {

UpdateRelaunchGate::UpdateRelaunchGate(Executor& executor, std::function<bool()> isBusy,
                                       BusyObservation observeBusy)
    : executor_(executor), isBusy_(std::move(isBusy)), observeBusy_(std::move(observeBusy)) {}

// Returns false without keeping `resume` when nothing is busy. True means the gate took it over;
// it may already have run if the work ended between the two busy tests.
bool UpdateRelaunchGate::postpone(std::function<void()> resume) {
  ++generation_;
  resume_ = nullptr;
  watch_.reset();
  if (!isBusy_()) return false;
  resume_ = std::move(resume);
  observe(generation_);
  return true;
}

void UpdateRelaunchGate::cancel() {
  ++generation_;
  resume_ = nullptr;
  watch_.reset();
}

void UpdateRelaunchGate::observe(std::uint64_t generation) {
  // Turns posted for an earlier request end here: after `postpone` made generation 5 and `cancel`
  // made 6, a pending `observe(5)` does nothing.
  if (generation != generation_ || !resume_) return;
  // Watch before asking, so a change between the two is not missed. The first change re-evaluates
  // on a later turn; later changes of the same watch are ignored.
  watch_.reset();
  if (observeBusy_) {
    // Shared, so that every copy of the callback sees the same flag.
    auto fired = std::make_shared<bool>(false);
    watch_ = observeBusy_([this, fired, generation, token = guard_.token()] {
      if (*fired || !token) return;
      *fired = true;
      executor_.post([this, generation, token] {
        if (token) observe(generation);
      });
    });
  }
  // Still busy: the new watch stays in place, and its first change leads back to this test.
  if (isBusy_()) return;
  watch_.reset();
  ++generation_;
  // Moved to a local after the gate's state is cleared, so `resume` may call `postpone` again
  // without its new request being wiped.
  std::function<void()> resume = std::move(resume_);
  resume_ = nullptr;
  resume();
}

// The gate gets a copy of `isBusy`, because `check` needs the same test.
AppUpdater::AppUpdater(Executor& executor, std::function<bool()> isBusy,
                       UpdateRelaunchGate::BusyObservation observeBusy, std::optional<std::string> feedURL,
                       FrameworkFactory makeFramework)
    : gate_(executor, isBusy, std::move(observeBusy)),
      isBusy_(std::move(isBusy)),
      feedURL_(std::move(feedURL)),
      makeFramework_(std::move(makeFramework)) {}

std::unique_ptr<AppUpdater> AppUpdater::packageManaged(Executor& executor, std::function<bool()> isBusy,
                                                       UpdateRelaunchGate::BusyObservation observeBusy) {
  // With neither feed URL nor factory, `start` returns before it makes a controller.
  return std::make_unique<AppUpdater>(executor, std::move(isBusy), std::move(observeBusy), std::nullopt,
                                      nullptr);
}

bool AppUpdater::isTrustedFeedURL(std::string_view url) {
  const std::optional<URLParts> parts = parseURL(url);
  // The prefix test looks at the raw text, so `HTTPS:` in capitals is refused whatever form the
  // parsed scheme has.
  return parts && parts->scheme == "https" && url.starts_with("https:") && !parts->host.empty() &&
         !parts->user && !parts->password && !parts->query && !parts->fragment;
}

void AppUpdater::start() {
  if (controller_) return;
  if (!feedURL_ || !isTrustedFeedURL(*feedURL_) || !makeFramework_) return;
  trustedFeedURL_ = feedURL_;
  controller_ = makeFramework_(*this);
  if (!controller_) return;
  controller_->clearFeedURLFromUserDefaults();
  // Subscribed before the first copy and before the updater starts, so changes reported during the
  // start are mirrored too.
  subscription_ = controller_->observeProperties(guard_.wrap([this] { mirrorProperties(); }));
  mirrorProperties();
  try {
    controller_->startUpdater();
    setProperty(isAvailable_, true);
  } catch (const UpdaterStartError& error) {
    setProperty(failure_, Failure{FailureKind::startup, error.localizedDescription()});
  }
}

void AppUpdater::mirrorProperties() {
  if (!controller_) return;
  {
    Update update = beginUpdate();
    setProperty(canCheck_, controller_->canCheckForUpdates());
    setProperty(automaticChecks_, controller_->automaticallyChecksForUpdates());
    setProperty(automaticDownloads_, controller_->automaticallyDownloadsUpdates());
  }
  // Called after the block, when the Update has ended and all three copies are set.
  menuChanged();
}

void AppUpdater::check() {
  if (!canCheck_) return;
  if (isBusy_()) {
    setProperty(failure_, Failure{FailureKind::busy, {}});
    return;
  }
  setProperty(failure_, std::nullopt);
  if (onPresentUpdate_) onPresentUpdate_();
  if (controller_) controller_->checkForUpdates();
}

std::optional<std::string> AppUpdater::errorMessage() const {
  if (!failure_) return std::nullopt;
  if (failure_->kind == FailureKind::busy) return L10n::string("updates.error.busy", "Updates");
  return L10n::string("updates.error.start_format", "Updates", failure_->description);
}

void AppUpdater::refreshLocalizedPresentation() {
  // `errorMessage` looks its text up on each call, so a raised revision is enough to make
  // observers read it again.
  setProperty(localizationRevision_, localizationRevision_ + 1);
  menuChanged();
}

void AppUpdater::willPresentUpdate(bool handledByStandardInterface, const std::string& displayVersion) {
  setProperty(availableVersion_, displayVersion);
  menuChanged();
  if (handledByStandardInterface && onPresentUpdate_) onPresentUpdate_();
}

void AppUpdater::willFinishUpdateSession() {
  // A relaunch postponed in this session must not run after the session has ended.
  gate_.cancel();
  setProperty(availableVersion_, std::nullopt);
  menuChanged();
}

}  // namespace glossweave
