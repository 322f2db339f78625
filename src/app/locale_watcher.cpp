/*
 * Turns changes of the locale files into a new list of preferred languages. A watcher signal leads
 * to localeFilesChanged, which rebuilds the overrides, renews the watches and only then runs the
 * callback, so a callback that asks for preferredLanguages gets the new values. While the
 * overrides are empty, the system's own list is the answer.
 */
#include "app/locale_watcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/user_folders.h"
#include "localization/system_languages.h"

namespace glossweave {

LocaleWatcher::LocaleWatcher(std::function<void()> onChange, std::vector<std::filesystem::path> files)
    : onChange_(std::move(onChange)), files_(files.empty() ? defaultFiles() : std::move(files)) {
  watch();
  QObject::connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { localeFilesChanged(); });
  QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { localeFilesChanged(); });
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

std::vector<std::filesystem::path> LocaleWatcher::defaultFiles() {
  std::vector<std::filesystem::path> files;
  files.emplace_back(userConfigFolder() / "locale.conf");
  files.emplace_back("/etc/locale.conf");
  files.emplace_back("/etc/default/locale");
  return files;
}

void LocaleWatcher::watch() {
  // A locale tool replaces a file rather than writing it in place: watch the files that exist and the
  // user's folder, where a file may appear.
  for (const auto& file : files_) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) watcher_.addPath(QString::fromStdString(file.string()));
  }
  if (!files_.empty() && std::filesystem::is_directory(files_.front().parent_path()))
    watcher_.addPath(QString::fromStdString(files_.front().parent_path().string()));
}

std::map<std::string, std::string> LocaleWatcher::parse(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    // LANG="de" gives de. The size check keeps a lone quote mark from counting as both its opening
    // and its closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Within one file a later line replaces an earlier one for the same key.
    if (key == "LANGUAGE" || key == "LC_ALL" || key == "LC_MESSAGES" || key == "LANG") values[key] = value;
  }
  return values;
}

void LocaleWatcher::localeFilesChanged() {
  overrides_.clear();
  // The first file that sets a variable wins.
  for (const auto& file : files_) {
    std::ifstream stream(file);
    if (!stream) continue;
    std::stringstream text;
    text << stream.rdbuf();
    // emplace keeps a key already present, and variables merge one by one: LANG=fr in the first
    // file and LANG=de with LC_MESSAGES=en in the second give fr and en.
    for (auto& [key, value] : parse(text.str())) overrides_.emplace(key, value);
  }
  // The watcher drops a file that was removed or renamed over, so its path has to be added again
  // after each change.
  watch();
  if (onChange_) onChange_();
}

std::vector<std::string> LocaleWatcher::preferredLanguages() const {
  if (overrides_.empty()) return systemPreferredLanguages();
  return preferredLanguagesFromEnvironment([this](const char* variable) -> const char* {
    if (auto found = overrides_.find(variable); found != overrides_.end()) return found->second.c_str();
    // The session's value of a variable the files do not set would stand before theirs: ignore it.
    return nullptr;
  });
}

bool LocaleWatcher::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the test of the
  // receiver. Returning false lets the event travel on.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange && onChange_)
    onChange_();
  return false;
}

}  // namespace glossweave
