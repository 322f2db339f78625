#pragma once

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/offscreen_application.h"
#include "support/test_paths.h"

namespace glossweave::testing {

// One offscreen QApplication for the widget tests of a program. It is never destroyed: Qt's own
// objects cannot be torn down safely from the exit handlers.
inline QApplication& qtApplication() {
  static QApplication& application = []() -> QApplication& {
    QApplication& made = offscreenApplication();
    made.setLayoutDirection(Qt::LeftToRight);
    return made;
  }();
  return application;
}

// Where rendered pictures go: <build>/settings-pictures.
inline std::filesystem::path picturesFolder() {
  const std::filesystem::path folder = std::filesystem::path(GLOSSWEAVE_BINARY_DIR) / "settings-pictures";
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace glossweave::testing

// Fontconfig keeps its caches until the process ends; the leak checker is told so. Include this header
// in one source file per test program only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
