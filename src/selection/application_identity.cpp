/*
 * Derives an application's identity from its process identifier and launch date, classifies it,
 * and counts changes of the frontmost one.
 */
#include "selection/application_identity.h"

namespace glossweave {

ApplicationActivitySnapshot ApplicationActivityState::snapshot(const ActiveApplication& live) {
  // Returning from this application counts: A at revision 3, then this application (still 3), then
  // A again gives 4.
  if (!(live == currentApplication)) {
    if (!live.isGlossweave()) revision += 1;  // unsigned: wraps, never traps
    currentApplication = live;
  }
  return ApplicationActivitySnapshot{live, revision};
}

std::optional<SourceApplicationID> applicationIdentity(const RunningApplication* application) {
  if (!application || application->isTerminated()) return std::nullopt;
  auto launch = application->launchDate();
  if (!launch) return std::nullopt;
  return SourceApplicationID{application->processIdentifier(), *launch};
}

ActiveApplication classifyApplication(const RunningApplication* application,
                                      std::int32_t ownProcessIdentifier) {
  if (!application) return ActiveApplication::unknown();
  // Tested before the identity, so this application is recognised even without a launch date.
  if (application->processIdentifier() == ownProcessIdentifier) return ActiveApplication::glossweave();
  if (auto id = applicationIdentity(application)) return ActiveApplication::source(*id);
  return ActiveApplication::unknown();
}

}  // namespace glossweave
