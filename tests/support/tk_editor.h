#pragma once

// A Tk text (Debian's `wish`) on a test desktop whose Ctrl+C copies `delay` ms after the key, its event
// loop blocked meanwhile, as a slow editor of a toolkit without `_NET_WM_PING` is. It shows
// "Slowly copied words" with its first word selected.

#include <chrono>
#include <cstdint>

#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave::testing {

class TkEditor {
 public:
  static constexpr const char* kSelected = "Slowly";

  TkEditor(X11TestDesktop& desktop, std::chrono::milliseconds delay);
  ~TkEditor();
  TkEditor(const TkEditor&) = delete;
  TkEditor& operator=(const TkEditor&) = delete;

  // Whether its window is shown with the selection made.
  bool ready() const { return ready_; }
  std::int32_t pid() const { return process_.pid(); }

 private:
  TemporaryDirectory folder_;
  DesktopProcess process_;
  bool ready_ = false;
};

}  // namespace glossweave::testing
