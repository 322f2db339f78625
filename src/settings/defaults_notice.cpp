/*
 * Picks the message key and its one path argument for a user defaults problem: the two kept-aside
 * kinds name the place where the file was kept, the others name the settings file itself.
 */
#include "settings/defaults_notice.h"

#include <cerrno>

namespace glossweave {

SettingsNotice userDefaultsNotice(const UserDefaultsProblem& problem) {
  using Kind = UserDefaultsProblem::Kind;
  const std::string file = problem.file.string();
  const std::string kept = problem.keptFile ? problem.keptFile->string() : file;
  switch (problem.kind) {
    case Kind::unreadableKeptAside:
      return {"settings.defaults_unreadable", {kept}};
    case Kind::tooLargeKeptAside:
      return {"settings.defaults_too_large", {kept}};
    case Kind::permissionDenied:
      return {"settings.defaults_permission", {file}};
    case Kind::unreadableLeftInPlace:
      return {"settings.defaults_left_in_place", {file}};
    case Kind::writeFailed:
      break;
  }
  // Reached by writeFailed: a full disk (ENOSPC) and an exhausted quota (EDQUOT) share one
  // message.
  return {problem.error == ENOSPC || problem.error == EDQUOT ? "settings.defaults_disk_full"
                                                             : "settings.defaults_write_failed",
          {file}};
}

}  // namespace glossweave
