/*
 * Supplies the default desktop ports as functions that ask Qt or the platform preferences anew at
 * each call, and the watcher behind the `watch` port. File signals and the application's palette
 * events meet in schedule(), which queues one call; that call renews the file watches and then
 * runs the callback.
 */
#include "widgets/desktop_settings.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <string>

#include "platform/linux/linux_desktop_preferences.h"

namespace glossweave {

namespace {
Rect rectOf(const QRect& rect) {
  return Rect{double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}
}  // namespace

// Made on the first call and kept until the program ends, which the ports need because they hold
// it by reference.
DesktopPreferences& systemDesktopPreferences() {
  static LinuxDesktopPreferences preferences;
  return preferences;
}

DesktopSettings DesktopSettings::system() {
  return system(systemDesktopPreferences());
}

DesktopSettings DesktopSettings::system(DesktopPreferences& preferences) {
  DesktopSettings settings;
  settings.reducedMotion = [&preferences] { return preferences.reducedMotion(); };
  settings.reducedTransparency = [] { return false; };
  // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
  settings.darkPanel = [] { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; };
  settings.screens = [] {
    std::vector<DisplayBounds> result;
    for (QScreen* screen : QGuiApplication::screens())
      result.push_back({rectOf(screen->geometry()), rectOf(screen->availableGeometry())});
    return result;
  };
  settings.pointer = [] {
    const QPoint position = QCursor::pos();
    return Point{double(position.x()), double(position.y())};
  };
  // The watcher has no parent: whoever holds the returned pointer owns it, and letting go of it
  // ends the notices.
  settings.watch = [&preferences](std::function<void()> changed) -> std::unique_ptr<QObject> {
    return std::make_unique<DesktopSettingsWatcher>(preferences, std::move(changed));
  };
  return settings;
}

DesktopSettingsWatcher::DesktopSettingsWatcher(DesktopPreferences& preferences, std::function<void()> changed,
                                               QObject* parent)
    : QObject(parent), preferences_(preferences), changed_(std::move(changed)) {
  connect(&files_, &QFileSystemWatcher::fileChanged, this, [this] { schedule(); });
  connect(&files_, &QFileSystemWatcher::directoryChanged, this, [this] { schedule(); });
  watchPaths();
  // A filter on the application object sees events for other objects too, hence the check of
  // `watched` in eventFilter. Without an application only the files are watched.
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
}

void DesktopSettingsWatcher::watchPaths() {
  // Each path once it exists (a file replaced by rename is a new file and must be watched again).
  const QStringList watched = files_.files() + files_.directories();
  for (const std::string& name : preferences_.watchedPaths()) {
    const QString path = QString::fromStdString(name);
    // Paths already watched are skipped, so this can run after every change. A missing path is
    // tried again at the next one.
    if (!watched.contains(path) && QFileInfo::exists(path)) files_.addPath(path);
  }
}

void DesktopSettingsWatcher::schedule() {
  // Three signals before the queued call runs still give one callback.
  if (scheduled_) return;
  scheduled_ = true;
  // With `this` as context, Qt drops the queued call if the watcher is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the callback, so that a change arriving during it queues another call.
        scheduled_ = false;
        watchPaths();
        if (changed_) changed_();
      },
      Qt::QueuedConnection);
}

bool DesktopSettingsWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
    schedule();
  return QObject::eventFilter(watched, event);
}

}  // namespace glossweave
