#pragma once

// The interface thread's event loop is Qt's own, never GLib's default main context: that context
// belongs to the accessibility thread, the only one that may read the connections libatspi serves on
// it. GTK in the process (Qt's GTK platform theme) would run its own work on that context: Qt's GNOME
// theme, which reads the desktop's settings over Qt's own D-Bus, is used instead.

#include <optional>
#include <string>

#include <QByteArray>

namespace glossweave {

class InterfaceEventLoopSetup {
 public:
  // Before the QApplication is made: asks Qt for its own event dispatcher and keeps GTK out.
  InterfaceEventLoopSetup();
  InterfaceEventLoopSetup(const InterfaceEventLoopSetup&) = delete;
  InterfaceEventLoopSetup& operator=(const InterfaceEventLoopSetup&) = delete;

  // Once the QApplication is made: puts the environment back as it was (programs started later see
  // the user's), and names what runs GLib's default main context on the interface side after all
  // (Qt's GLib dispatcher, GTK); nothing when the interface loop leaves it alone.
  std::optional<std::string> finish();

 private:
  std::optional<QByteArray> noGLib_;
  std::optional<QByteArray> platformTheme_;
  bool finished_ = false;
};

}  // namespace glossweave
