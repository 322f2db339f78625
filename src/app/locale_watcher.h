#pragma once

// The system locale on Linux is the session's environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
// fixed when the program starts, and the locale files a locale tool rewrites when the user changes it:
// ~/.config/locale.conf, /etc/locale.conf and /etc/default/locale. The watcher reports a change of
// one of those files (and Qt's own locale-change event); from the first change on, the files' values
// stand before the environment's in the preferred languages.

#include <QFileSystemWatcher>
#include <QObject>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace glossweave {

class LocaleWatcher : public QObject {
 public:
  // `files` most important first; defaults to the user's, then the system's locale files.
  explicit LocaleWatcher(std::function<void()> onChange, std::vector<std::filesystem::path> files = {});

  // The preferred languages now (see above).
  std::vector<std::string> preferredLanguages() const;
  // Reads the files again and reports the change.
  void localeFilesChanged();

  static std::vector<std::filesystem::path> defaultFiles();
  // KEY=value lines of a locale file (quotes removed, comments and other lines ignored).
  static std::map<std::string, std::string> parse(const std::string& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch();

  std::function<void()> onChange_;
  std::vector<std::filesystem::path> files_;
  std::map<std::string, std::string> overrides_;
  QFileSystemWatcher watcher_;
};

}  // namespace glossweave
