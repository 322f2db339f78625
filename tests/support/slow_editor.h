#pragma once

// An editor on a test desktop whose Ctrl+C copies `delay` ms after the key, its event loop blocked
// meanwhile, as a slow editor is. It shows "Slowly copied words" with its first word selected, in a
// window named "glossweave-<toolkit>":
// - a Tk text (Debian's `wish`) or a Swing text area (Debian's OpenJDK): toolkits without
//   `_NET_WM_PING`, off the accessibility bus, offering their selection as PRIMARY;
// - the Qt test application on the accessibility bus, offering nothing as PRIMARY: a capture copies
//   from it with the keystroke.

#include <chrono>
#include <cstdint>
#include <string>

#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave::testing {

class SlowEditor {
 public:
  enum class Toolkit { tk, swing, qt };
  static constexpr const char* kSelected = "Slowly";

  SlowEditor(X11TestDesktop& desktop, Toolkit toolkit, std::chrono::milliseconds delay);
  ~SlowEditor();
  SlowEditor(const SlowEditor&) = delete;
  SlowEditor& operator=(const SlowEditor&) = delete;

  // Whether its window is shown with the selection made.
  bool ready() const { return ready_; }
  std::int32_t pid() const { return process_.pid(); }
  const std::string& windowName() const { return windowName_; }
  // The Debian package that brings it.
  static const char* package(Toolkit toolkit) {
    return toolkit == Toolkit::tk ? "tk" : toolkit == Toolkit::swing ? "openjdk-17-jdk" : "qt6-base-dev";
  }

 private:
  TemporaryDirectory folder_;
  DesktopProcess process_;
  std::string windowName_;
  bool ready_ = false;
};

}  // namespace glossweave::testing
