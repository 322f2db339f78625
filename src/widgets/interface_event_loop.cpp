/*
 * Keeps Qt from choosing its GLib event dispatcher and GTK theme, then reports whether either is
 * present after all. The constructor saves and overrides two environment variables, and finish()
 * puts them back and inspects the process. Qt reads them while the application object is made, so
 * that must happen between the two.
 */
#include "widgets/interface_event_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QList>

#include <dlfcn.h>

namespace glossweave {
namespace {

constexpr const char* kNoGLib = "QT_NO_GLIB";
constexpr const char* kPlatformTheme = "QT_QPA_PLATFORMTHEME";

// Unset and empty stay distinct, so restore() can remove a variable that was not there before.
std::optional<QByteArray> variable(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qgetenv(name);
}

void restore(const char* name, const std::optional<QByteArray>& value) {
  if (value)
    qputenv(name, *value);
  else
    qunsetenv(name);
}

// Whether Qt would load its GTK platform theme: asked for, or chosen by default on a desktop built
// on GTK (the desktops Qt picks it for).
bool wouldUseGtkTheme() {
  const QByteArray asked = qgetenv(kPlatformTheme).trimmed().toLower();
  if (!asked.isEmpty()) return asked == "gtk3";
  static const QList<QByteArray> gtkDesktops = {"GNOME", "X-CINNAMON", "UNITY", "MATE", "XFCE", "LXDE"};
  // The variable is a colon-separated list: "ubuntu:GNOME" matches by its second entry.
  for (const QByteArray& desktop : qgetenv("XDG_CURRENT_DESKTOP").toUpper().split(':'))
    if (gtkDesktops.contains(desktop.trimmed())) return true;
  return false;
}

}  // namespace

InterfaceEventLoopSetup::InterfaceEventLoopSetup()
    : noGLib_(variable(kNoGLib)), platformTheme_(variable(kPlatformTheme)) {
  qputenv(kNoGLib, "1");
  if (wouldUseGtkTheme()) qputenv(kPlatformTheme, "gnome");
}

std::optional<std::string> InterfaceEventLoopSetup::finish() {
  // Only the first call restores; the checks below run on every call.
  if (!finished_) {
    finished_ = true;
    restore(kNoGLib, noGLib_);
    restore(kPlatformTheme, platformTheme_);
  }
  const QAbstractEventDispatcher* dispatcher =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance()->eventDispatcher() : nullptr;
  if (dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib"))
    return "the interface's event loop (Qt's GLib event dispatcher)";
  // RTLD_NOLOAD finds the library only if it is already loaded. A handle found this way adds a
  // reference, which dlclose gives back.
  if (void* gtk = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(gtk);
    return "GTK, loaded into the program";
  }
  return std::nullopt;
}

}  // namespace glossweave
