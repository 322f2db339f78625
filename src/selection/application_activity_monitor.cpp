/*
 * Turns activation notices into snapshots of the frontmost application and a revision, and keeps
 * one termination watch per source. Activations pass through activated() to onActivity. A
 * termination is noticed by a handler that may run on any thread, is posted to the main executor
 * and ends in terminated(), which drops the watch and the retention before calling onTermination.
 * Retention and watches are separate records: releaseUnretainedSources() ends the watches that
 * retention no longer backs.
 */
#include "selection/application_activity_monitor.h"

#include <vector>

namespace glossweave {

std::optional<SourceApplicationID> ApplicationSourceRetention::observeSelection(
    std::optional<SourceApplicationID> source) {
  std::optional<SourceApplicationID> previous = std::exchange(selectionSource, source);
  // Observing the same source again, or leaving one that a conversation still holds, releases
  // nothing, so its watch goes on.
  if (!previous || previous == source || conversations.contains(*previous)) return std::nullopt;
  return previous;
}

void ApplicationSourceRetention::remove(const SourceApplicationID& source) {
  conversations.erase(source);
  if (selectionSource == source) selectionSource.reset();
}

bool ApplicationSourceRetention::contains(const SourceApplicationID& source) const {
  return selectionSource == source || conversations.contains(source);
}

ApplicationActivityMonitor::ApplicationActivityMonitor(Workspace& workspace, Executor& main)
    : workspace_(workspace), main_(main), ownPID_(workspace.ownProcessIdentifier()) {
  (void)activity_.snapshot(application(workspace_.frontmostApplication().get()));
  activationObserver_ = workspace_.observeActivations(
      guard_.wrap([this](RunningApplicationRef application) { activated(application); }));
}

ApplicationActivityMonitor::~ApplicationActivityMonitor() {
  activationObserver_.reset();
  for (auto& [source, tracked] : tracked_) tracked.observation->invalidate();
}

ActiveApplication ApplicationActivityMonitor::application(const RunningApplication* application) const {
  return classifyApplication(application, ownPID_);
}

ApplicationActivitySnapshot ApplicationActivityMonitor::currentActivity() {
  return activity_.snapshot(application(workspace_.frontmostApplication().get()));
}

void ApplicationActivityMonitor::activated(const RunningApplicationRef& notified) {
  ActiveApplication activatedApplication = ActiveApplication::unknown();
  if (notified && notified->processIdentifier() == ownPID_) {
    activatedApplication = ActiveApplication::glossweave();
  } else if (auto id = identity(notified.get())) {
    activatedApplication = ActiveApplication::source(*id);
  }
  // The notice may be stale, so the live application is what gets recorded. With A recorded at
  // revision 4, a notice for B while C is in front gives 5 here and 6 in snapshot().
  ActiveApplication live = application(workspace_.frontmostApplication().get());
  // An activation another one has already overtaken still counts as a change.
  if (!activatedApplication.isGlossweave() && !(activatedApplication == live)) activity_.revision += 1;
  ApplicationActivitySnapshot snapshot = activity_.snapshot(live);
  if (onActivity) onActivity(snapshot);
}

bool ApplicationActivityMonitor::trackSelectionSource(std::optional<SourceApplicationID> source) {
  if (auto released = retention.observeSelection(source)) endWatch(*released);
  if (!source) return true;
  if (ensureTracked(*source)) return true;
  // Also erases the source from the conversations, since remove() clears both kinds of retention.
  retention.remove(*source);
  return false;
}

bool ApplicationActivityMonitor::ensureTracked(const SourceApplicationID& source) {
  if (auto it = tracked_.find(source); it != tracked_.end()) {
    // The application can be terminated while its posted notice still waits; that notice then
    // finds no entry and does nothing.
    if (!it->second.observation->object()->isTerminated()) return true;
    endWatch(source);
    retention.remove(source);
    return false;
  }
  RunningApplicationRef running = workspace_.runningApplication(source.processIdentifier);
  if (!running) return false;
  // Refuses a terminated application, one without a launch date and a later run of the same
  // process identifier.
  if (identity(running.get()) != source) return false;

  // Marks this particular watch, so a notice queued for an earlier watch of the same source cannot
  // end a newer one.
  const Uuid watch = Uuid::random();
  std::weak_ptr<const RunningApplication> weakApplication = running;
  ExecutorRef main = main_.ref();
  WeakToken token = guard_.token();
  // May run on any thread: it only reads the flag and hands the rest to the main executor.
  auto handler = [weakApplication, main, token, source, watch, this] {
    auto application = weakApplication.lock();
    if (!application || !application->isTerminated()) return;
    main.post([token, source, watch, this] {
      // The token is tested on the main executor, before `this` is used.
      if (token) terminated(source, watch);
    });
  };
  PlatformRegistration registration = workspace_.observeTermination(running, std::move(handler));
  tracked_[source] = TrackedApplication{
      watch, std::make_unique<OwnedTerminationObservation>(running, std::move(registration))};
  // Catches an application that ended between the identity check and the registration.
  if (running->isTerminated()) {
    endWatch(source);  // the retention is left to the caller
    return false;
  }
  return true;
}

void ApplicationActivityMonitor::terminated(const SourceApplicationID& source, const Uuid& watch) {
  auto it = tracked_.find(source);
  if (it == tracked_.end() || it->second.id != watch) return;  // ended or replaced meanwhile
  endWatch(source);
  retention.remove(source);
  if (onTermination) onTermination(source);
}

void ApplicationActivityMonitor::endWatch(const SourceApplicationID& source) {
  auto it = tracked_.find(source);
  if (it == tracked_.end()) return;
  // Moved out first, so the entry is already gone from the map when the observation is
  // invalidated.
  auto observation = std::move(it->second.observation);
  tracked_.erase(it);
  observation->invalidate();
}

void ApplicationActivityMonitor::releaseUnretainedSources() {
  // The keys are copied because endWatch() erases from tracked_, which would break a loop running
  // over it.
  std::vector<SourceApplicationID> watched;
  for (auto& [source, tracked] : tracked_) watched.push_back(source);
  for (auto& source : watched)
    if (!retention.contains(source)) endWatch(source);
}

}  // namespace glossweave
