#pragma once

// What the desktop says about motion and transparency, and where its screens are. Each is a small
// port: the application uses the defaults below, tests and callers may override any of them.

#include <QFileSystemWatcher>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "popup/popup_geometry.h"

namespace glossweave {

struct DesktopSettings {
  // Animations switched off by the user (GTK's "gtk-enable-animations=false" in the desktop's
  // settings.ini). Read again when asked.
  std::function<bool()> reducedMotion;
  // Opaque surfaces instead of translucent ones. No common desktop setting exists: false by default.
  std::function<bool()> reducedTransparency;
  // Whether the tray sits on a dark panel (the icon's outline is then light). By default: whether the
  // desktop theme's window colour is dark.
  std::function<bool()> darkPanel;
  // The screens in the system's order, in logical pixels.
  std::function<std::vector<PopupDisplayBounds>()> screens;
  // The pointer's position.
  std::function<Point()> pointer;
  // Calls `changed` on the main thread whenever the settings above may have changed while the program
  // runs, for as long as the returned object lives. By default `DesktopSettingsWatcher`.
  std::function<std::unique_ptr<QObject>(std::function<void()> changed)> watch;

  // The defaults, over Qt and the desktop's settings files.
  static DesktopSettings system();
};

// Tells when the desktop's settings may have changed: a GTK settings file that holds the animation
// switch was written, made or removed (its folder is watched too, since editors replace the file),
// or the application's palette changed (another theme, light or dark). Changes that arrive together
// are told once, on the next turn of the event loop. Main thread; needs a QGuiApplication.
class DesktopSettingsWatcher : public QObject {
 public:
  explicit DesktopSettingsWatcher(std::function<void()> changed, QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void schedule();
  void watchPaths();

  std::function<void()> changed_;
  QFileSystemWatcher files_;
  bool scheduled_ = false;
};

// Reads "gtk-enable-animations" from a GTK settings.ini text; nothing when the key is absent.
std::optional<bool> gtkAnimationsEnabled(const std::string& settingsText);

}  // namespace glossweave
