#pragma once

// One offscreen QApplication for the widget tests of a program, never destroyed (Qt's own objects
// cannot be torn down safely from the exit handlers), and events processed for a moment.

#include <QApplication>

#include "support/offscreen_application.h"

// fontconfig keeps its configuration cache for the life of the process and Qt never releases it; the
// leak checker would report that one block at exit. Include this header in one source file per program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\n";
}

namespace glossweave::testing {

inline QApplication& widgetApplication() {
  return offscreenApplicationWithTestFont();
}

}  // namespace glossweave::testing
