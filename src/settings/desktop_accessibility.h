#pragma once

// On Linux the "accessibility permission" is the desktop's assistive-technology support (AT-SPI) being
// on: without it no application exposes its text selection.

#include "base/task.h"

namespace glossweave {

// Whether AT-SPI is enabled on this session (org.a11y.Status.IsEnabled on the accessibility bus
// launcher). Answers false when the session bus or the launcher does not answer within half a second.
// Blocks for that long at worst: never call it on the interface thread.
bool isDesktopAccessibilityEnabled();

// The same test for the settings state: asks on a worker thread and answers on the awaiting task's
// executor, so the interface never waits on the bus.
Task<bool> checkDesktopAccessibility();

// Opens the desktop's accessibility settings with the first of a fixed list of settings programs that
// is installed (GNOME, KDE Plasma, Xfce), started with spawnDetached (standard descriptors only).
// Nothing of it comes from input. Answers whether one started.
bool openDesktopAccessibilitySettings();

}  // namespace glossweave
