#pragma once

// The self-update control. Glossweave is normally installed and updated by the system's package
// manager: then no update feed is configured, nothing is ever downloaded and the updates page says so.
// A build that carries an update feed hands AppUpdater a self-update framework through the
// SelfUpdateFramework port; AppUpdater starts it only for a trustworthy feed address, mirrors its
// state for the updates page and the menus, refuses user checks while the translation session has work
// to preserve, and holds the relaunch after an installed update until the session is idle
// (UpdateRelaunchGate). Main thread only.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/observable.h"
#include "base/weak_guard.h"

namespace glossweave {

// A failure to start the framework, with a description the user may read.
class UpdaterStartError : public std::exception {
 public:
  explicit UpdaterStartError(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& localizedDescription() const { return description_; }

 private:
  std::string description_;
};

// What the program asks of a self-update framework (its standard controller and updater). The
// framework calls back through AppUpdater's delegate operations, on the main thread.
class SelfUpdateFramework {
 public:
  virtual ~SelfUpdateFramework() = default;
  // Forgets a feed address stored in the user defaults, so only the build's own feed is used.
  virtual void clearFeedURLFromUserDefaults() = 0;
  // Throws UpdaterStartError.
  virtual void startUpdater() = 0;
  virtual bool canCheckForUpdates() const = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
  // Called after any of the three properties changed.
  virtual Subscription observeProperties(std::function<void()> observer) = 0;
  // The controller's check-for-updates action.
  virtual void checkForUpdates() = 0;
};

// Holds the framework's relaunch after an installed update until the busy predicate turns false. The
// predicate is not polled: it is evaluated again when one of the observed values it depends on changes.
class UpdateRelaunchGate {
 public:
  // Subscribes `onChange` to the values the predicate reads.
  using BusyObservation = std::function<Subscription(std::function<void()> onChange)>;

  UpdateRelaunchGate(Executor& executor, std::function<bool()> isBusy, BusyObservation observeBusy);

  // Answers true when the relaunch is held; `resume` then runs once the predicate is false. A relaunch
  // held before is dropped without running.
  bool postpone(std::function<void()> resume);
  // Forgets a held relaunch.
  void cancel();
  bool isHolding() const { return static_cast<bool>(resume_); }

 private:
  void observe(std::uint64_t generation);

  Executor& executor_;
  std::function<bool()> isBusy_;
  BusyObservation observeBusy_;
  std::uint64_t generation_ = 0;
  std::function<void()> resume_;
  Subscription watch_;
  WeakGuard guard_;
};

class AppUpdater : public Observable {
 public:
  using FrameworkFactory = std::function<std::unique_ptr<SelfUpdateFramework>(AppUpdater& delegate)>;

  // `feedURL` is the build's update feed (nothing for package-managed builds); `makeFramework` creates
  // the framework when start() trusts the feed.
  AppUpdater(Executor& executor, std::function<bool()> isBusy,
             UpdateRelaunchGate::BusyObservation observeBusy, std::optional<std::string> feedURL,
             FrameworkFactory makeFramework);

  // The package-managed build: no feed, so start() leaves the updater off and nothing is downloaded.
  static std::unique_ptr<AppUpdater> packageManaged(Executor& executor, std::function<bool()> isBusy,
                                                    UpdateRelaunchGate::BusyObservation observeBusy);

  // Whether a feed address may be handed to the framework: https, a host, no user, password, query or
  // fragment.
  static bool isTrustedFeedURL(std::string_view url);

  void start();
  // A check the user asked for (menu entry, updates page).
  void check();
  std::optional<std::string> errorMessage() const;
  void refreshLocalizedPresentation();

  bool canCheck() const { return canCheck_; }
  const std::optional<std::string>& availableVersion() const { return availableVersion_; }
  bool automaticChecks() const { return automaticChecks_; }
  bool automaticDownloads() const { return automaticDownloads_; }
  bool isAvailable() const { return isAvailable_; }
  int localizationRevision() const { return localizationRevision_; }
  SelfUpdateFramework* controller() const { return controller_.get(); }
  UpdateRelaunchGate& gate() { return gate_; }

  void setOnMenuChange(std::function<void()> callback) { onMenuChange_ = std::move(callback); }
  void setOnPresentUpdate(std::function<void()> callback) { onPresentUpdate_ = std::move(callback); }

  // --- the framework's delegate questions and announcements ---
  const std::optional<std::string>& feedURLString() const { return trustedFeedURL_; }
  bool supportsGentleScheduledUpdateReminders() const { return true; }
  bool standardUserDriverShouldHandleShowingScheduledUpdate() const { return false; }
  void willPresentUpdate(bool handledByStandardInterface, const std::string& displayVersion);
  void willFinishUpdateSession();
  bool shouldPostponeRelaunch(std::function<void()> relaunch) { return gate_.postpone(std::move(relaunch)); }
  void didAbortWithError() { gate_.cancel(); }
  void willRelaunch() {}

 private:
  enum class FailureKind { startup, busy };
  struct Failure {
    FailureKind kind;
    std::string description;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  void mirrorProperties();
  void menuChanged() {
    if (onMenuChange_) onMenuChange_();
  }

  bool canCheck_ = false;
  std::optional<std::string> availableVersion_;
  bool automaticChecks_ = false;
  bool automaticDownloads_ = false;
  bool isAvailable_ = false;
  std::function<void()> onMenuChange_;
  std::function<void()> onPresentUpdate_;
  std::unique_ptr<SelfUpdateFramework> controller_;
  Subscription subscription_;
  UpdateRelaunchGate gate_;
  std::function<bool()> isBusy_;
  std::optional<std::string> feedURL_;
  FrameworkFactory makeFramework_;
  std::optional<std::string> trustedFeedURL_;
  std::optional<Failure> failure_;
  int localizationRevision_ = 0;
  WeakGuard guard_;
};

}  // namespace glossweave
