#pragma once

// An editor of a toolkit without `_NET_WM_PING` on a test desktop, whose Ctrl+C copies `delay` ms after
// the key, its event loop (Tk's, Swing's event thread) blocked meanwhile, as a slow editor is: a Tk
// text (Debian's `wish`) or a Swing text area (Debian's OpenJDK). It shows "Slowly copied words" with
// its first word selected, in a window named "glossweave-tk" or "glossweave-swing".

#include <chrono>
#include <cstdint>
#include <string>

#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave::testing {

class SlowEditor {
 public:
  enum class Toolkit { tk, swing };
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
  static const char* package(Toolkit toolkit) { return toolkit == Toolkit::tk ? "tk" : "openjdk-17-jdk"; }

 private:
  TemporaryDirectory folder_;
  DesktopProcess process_;
  std::string windowName_;
  bool ready_ = false;
};

}  // namespace glossweave::testing
