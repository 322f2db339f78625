/*
 * Asks about assistive technologies away from the calling thread, and opens the first desktop
 * settings program that can be found and started.
 */
#include "settings/desktop_accessibility.h"

#include <QStandardPaths>

#include <cstdio>
#include <string>
#include <vector>

#include "base/child_process.h"

namespace glossweave {

Task<bool> checkDesktopAccessibility(DesktopPreferences* preferences) {
  // Captures the pointer by value, because the lambda runs on a worker.
  auto ask = [preferences] { return preferences->assistiveTechnologiesEnabled(); };
  co_return co_await onWorker(std::move(ask));
}

bool openDesktopAccessibilitySettings() {
  struct Candidate {
    const char* program;
    const char* argument;
  };
  static constexpr Candidate kCandidates[] = {
      {"gnome-control-center", "universal-access"},
      {"systemsettings", "kcm_access"},
      {"xfce4-accessibility-settings", nullptr},
  };
  for (const Candidate& candidate : kCandidates) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
    if (path.isEmpty()) continue;
    std::vector<std::string> arguments;
    // A null argument leaves the list empty, so xfce4-accessibility-settings starts with none.
    if (candidate.argument) arguments.emplace_back(candidate.argument);
    // Started as every program of ours is: standard descriptors only, never through a shell.
    if (auto started = spawnDetached(path.toStdString(), arguments))
      return true;
    else
      std::fprintf(stderr, "glossweave: %s\n", started.error().c_str());
  }
  // Reached when nothing was found or no start succeeded; a failed start is logged and the next
  // candidate tried.
  return false;
}

}  // namespace glossweave
