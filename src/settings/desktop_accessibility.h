#pragma once

// On Linux the "accessibility permission" is the desktop's assistive-technology support (AT-SPI) being
// on: without it no application exposes its text selection.

#include "base/task.h"
#include "platform/desktop_preferences.h"

namespace glossweave {

// Whether assistive technologies are switched on, for the settings state: asks `preferences` on a
// worker thread (the question may block for half a second) and answers on the awaiting task's
// executor, so the interface never waits on the bus. `preferences` must outlive the task.
Task<bool> checkDesktopAccessibility(DesktopPreferences* preferences);

// Opens the desktop's accessibility settings with the first of a fixed list of settings programs that
// is installed (GNOME, KDE Plasma, Xfce), started with spawnDetached (standard descriptors only).
// Nothing of it comes from input. Answers whether one started.
bool openDesktopAccessibilitySettings();

}  // namespace glossweave
