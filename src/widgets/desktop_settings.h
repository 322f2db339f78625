#pragma once

// What the desktop says about motion and transparency, and where its screens are. Each is a small
// port: the application uses the defaults below, tests and callers may override any of them. The
// desktop's own preferences are asked of the platform layer's `DesktopPreferences`.

#include <QFileSystemWatcher>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "platform/desktop_preferences.h"
#include "widgets/display_geometry.h"

namespace glossweave {

struct DesktopSettings {
  // Animations switched off by the user (on Linux GTK's "gtk-enable-animations=false" in the
  // desktop's settings.ini). Read again when asked.
  std::function<bool()> reducedMotion;
  // Opaque surfaces instead of translucent ones. No common desktop setting exists: false by default.
  std::function<bool()> reducedTransparency;
  // Whether the tray sits on a dark panel (the icon's outline is then light). By default: whether the
  // desktop theme's window colour is dark.
  std::function<bool()> darkPanel;
  // The screens in the system's order, in logical pixels.
  std::function<std::vector<DisplayBounds>()> screens;
  // The pointer's position.
  std::function<Point()> pointer;
  // Calls `changed` on the main thread whenever the settings above may have changed while the program
  // runs, for as long as the returned object lives. By default `DesktopSettingsWatcher`.
  std::function<std::unique_ptr<QObject>(std::function<void()> changed)> watch;

  // The defaults, over Qt and systemDesktopPreferences().
  static DesktopSettings system();
  // The defaults, over Qt and `preferences`, which must outlive what the ports are given to.
  static DesktopSettings system(DesktopPreferences& preferences);
};

// The Linux desktop's preferences, one object for the whole program.
DesktopPreferences& systemDesktopPreferences();

// Tells when the desktop's settings may have changed: a file the preferences name was written, made
// or removed (the folders they name are watched too, since editors replace a file), or the
// application's palette changed (another theme, light or dark). Changes that arrive together are told
// once, on the next turn of the event loop. Main thread; needs a QGuiApplication. `preferences` must
// outlive the watcher.
class DesktopSettingsWatcher : public QObject {
 public:
  DesktopSettingsWatcher(DesktopPreferences& preferences, std::function<void()> changed,
                         QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void schedule();
  void watchPaths();

  DesktopPreferences& preferences_;
  std::function<void()> changed_;
  QFileSystemWatcher files_;
  bool scheduled_ = false;
};

}  // namespace glossweave
