#pragma once

// Follows which application is frontmost, turning the desktop's activations into activity
// snapshots, and watches whether the source applications this application still cares about
// (conversation sources and the observed selection source) are running.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/uuid.h"
#include "base/weak_guard.h"
#include "platform/workspace.h"
#include "selection/application_identity.h"

namespace glossweave {

// The sources whose termination is watched.
struct ApplicationSourceRetention {
  std::unordered_set<SourceApplicationID> conversations;
  std::optional<SourceApplicationID> selectionSource;

  // Stores the new selection source; returns the previous one when nothing retains it any more.
  std::optional<SourceApplicationID> observeSelection(std::optional<SourceApplicationID> source);
  void remove(const SourceApplicationID& source);
  bool contains(const SourceApplicationID& source) const;
};

// Owns a running application and the observation of its terminated state for as long as it lives.
class OwnedTerminationObservation {
 public:
  OwnedTerminationObservation(RunningApplicationRef object, PlatformRegistration observation)
      : object_(std::move(object)), observation_(std::move(observation)) {}
  ~OwnedTerminationObservation() { invalidate(); }
  OwnedTerminationObservation(const OwnedTerminationObservation&) = delete;
  OwnedTerminationObservation& operator=(const OwnedTerminationObservation&) = delete;

  // Ends the observation while the application is still held; a second call does nothing.
  void invalidate() {
    if (auto observation = std::exchange(observation_, std::nullopt)) observation->reset();
  }
  const RunningApplicationRef& object() const { return object_; }

 private:
  RunningApplicationRef object_;
  std::optional<PlatformRegistration> observation_;
};

// Lives on the main executor (`main`, which outlives it).
class ApplicationActivityMonitor {
 public:
  ApplicationActivityMonitor(Workspace& workspace, Executor& main);
  ~ApplicationActivityMonitor();
  ApplicationActivityMonitor(const ApplicationActivityMonitor&) = delete;
  ApplicationActivityMonitor& operator=(const ApplicationActivityMonitor&) = delete;

  std::function<void(ApplicationActivitySnapshot)> onActivity;
  std::function<void(SourceApplicationID)> onTermination;
  ApplicationSourceRetention retention;

  ActiveApplication application(const RunningApplication* application) const;
  static std::optional<SourceApplicationID> identity(const RunningApplication* application) {
    return applicationIdentity(application);
  }
  // The snapshot of the frontmost application now (the shell's activity provider).
  ApplicationActivitySnapshot currentActivity();
  const ApplicationActivityState& activity() const { return activity_; }

  bool trackSelectionSource(std::optional<SourceApplicationID> source);
  bool ensureTracked(const SourceApplicationID& source);
  void releaseUnretainedSources();
  bool isTracking(const SourceApplicationID& source) const { return tracked_.contains(source); }

 private:
  struct TrackedApplication {
    Uuid id;
    std::unique_ptr<OwnedTerminationObservation> observation;
  };

  void activated(const RunningApplicationRef& application);
  void terminated(const SourceApplicationID& source, const Uuid& watch);
  void endWatch(const SourceApplicationID& source);

  Workspace& workspace_;
  Executor& main_;
  const std::int32_t ownPID_;
  ApplicationActivityState activity_;
  std::optional<PlatformRegistration> activationObserver_;
  std::unordered_map<SourceApplicationID, TrackedApplication> tracked_;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
