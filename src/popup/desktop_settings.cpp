/*
 * Answers the popup's questions about the desktop (motion, panel darkness, screens, pointer)
 * through callables that query the current state at each call. Reduced motion comes from the GTK
 * settings files, the rest mostly from Qt. A watcher merges file changes and palette or theme
 * events into one queued callback, after which the owner can ask again.
 */
#include "popup/desktop_settings.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStandardPaths>
#include <sstream>
#include <string>

#include "base/ascii.h"

namespace glossweave {

namespace {
Rect rectOf(const QRect& rect) {
  return Rect{double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

constexpr const char* kGtkFolders[] = {"gtk-4.0", "gtk-3.0"};

QString gtkFolder(const char* folder) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + folder;
}

// The first file that gives a recognised value decides, with gtk-4.0 before gtk-3.0; a file that
// cannot be opened or lacks the key passes the question on. The result is inverted: animations
// disabled means reduced motion. With no answer at all, motion stays on.
bool readReducedMotion() {
  for (const char* folder : kGtkFolders) {
    const QString path = gtkFolder(folder) + "/settings.ini";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    if (auto enabled = gtkAnimationsEnabled(file.read(64 * 1024).toStdString())) return !*enabled;
  }
  return false;
}
}  // namespace

// Section headers are not interpreted, and the last recognised value wins. "gtk-enable-animations
// = 0" trims to the key and "0" and gives false; an unrecognised value such as "maybe" leaves the
// earlier result, and none at all gives nullopt.
std::optional<bool> gtkAnimationsEnabled(const std::string& settingsText) {
  std::istringstream lines(settingsText);
  std::string line;
  std::optional<bool> result;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    auto trim = [](std::string& text) {
      const auto first = text.find_first_not_of(" \t\r");
      const auto last = text.find_last_not_of(" \t\r");
      text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    trim(key);
    trim(value);
    if (key != "gtk-enable-animations") continue;
    if (ascii::equalsIgnoringCase(value, "false") || value == "0")
      result = false;
    else if (ascii::equalsIgnoringCase(value, "true") || value == "1")
      result = true;
  }
  return result;
}

DesktopSettings DesktopSettings::system() {
  DesktopSettings settings;
  settings.reducedMotion = readReducedMotion;
  settings.reducedTransparency = [] { return false; };
  // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
  settings.darkPanel = [] { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; };
  settings.screens = [] {
    std::vector<PopupDisplayBounds> result;
    for (QScreen* screen : QGuiApplication::screens())
      result.push_back({rectOf(screen->geometry()), rectOf(screen->availableGeometry())});
    return result;
  };
  settings.pointer = [] {
    const QPoint position = QCursor::pos();
    return Point{double(position.x()), double(position.y())};
  };
  // The caller owns the watcher, and destroying it ends the notifications.
  settings.watch = [](std::function<void()> changed) -> std::unique_ptr<QObject> {
    return std::make_unique<DesktopSettingsWatcher>(std::move(changed));
  };
  return settings;
}

DesktopSettingsWatcher::DesktopSettingsWatcher(std::function<void()> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  connect(&files_, &QFileSystemWatcher::fileChanged, this, [this] { schedule(); });
  connect(&files_, &QFileSystemWatcher::directoryChanged, this, [this] { schedule(); });
  watchPaths();
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
}

void DesktopSettingsWatcher::watchPaths() {
  // The configuration folder itself, for a GTK folder made later; each GTK folder and its file once
  // they exist (a file replaced by rename is a new file and must be watched again).
  QStringList paths{QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)};
  for (const char* folder : kGtkFolders) paths << gtkFolder(folder) << gtkFolder(folder) + "/settings.ini";
  // Keeps repeated calls from adding a path twice; they only pick up what has appeared or been
  // dropped since.
  const QStringList watched = files_.files() + files_.directories();
  for (const QString& path : paths)
    if (!watched.contains(path) && QFileInfo::exists(path)) files_.addPath(path);
}

// Several signals before the event loop runs the queued call lead to a single callback.
void DesktopSettingsWatcher::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the callback so that a change arriving during it queues another round
        // instead of being lost.
        scheduled_ = false;
        // A new GTK folder is noticed through its parent, then watched from here on, so that a
        // settings file created in it later is noticed too.
        watchPaths();
        if (changed_) changed_();
      },
      Qt::QueuedConnection);
}

// Only observes: the base class result is returned, so the application still handles the event.
bool DesktopSettingsWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
    schedule();
  return QObject::eventFilter(watched, event);
}

}  // namespace glossweave
