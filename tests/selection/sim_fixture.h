#pragma once

// A simulated desktop on the test's manual executor: one source application with a window and a
// focused text field holding a selection, and the user's clipboard with text and non-text items.

#include <gtest/gtest.h>

#include <chrono>

#include "base/manual_executor.h"
#include "base/task.h"
#include "platform/sim/sim_desktop.h"
#include "selection/application_identity.h"

namespace glossweave::testing {

using namespace std::chrono_literals;

inline PasteboardItem userRichItem() {
  return PasteboardItem{{std::string(Pasteboard::plainTextType), "the user's text"},
                        {"text/html", "<b>the user's text</b>"}};
}
inline PasteboardItem userImageItem() {
  return PasteboardItem{{"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11)}};
}

struct SimDesktopFixture {
  ManualExecutor main;
  SimDesktop desktop{main};
  SimApplicationRef app;
  SimElementRef window;
  SimElementRef field;
  std::vector<PasteboardItem> userClipboard{userRichItem(), userImageItem()};
  static constexpr std::int32_t sourcePid = 501;
  static constexpr std::int32_t otherPid = 777;

  SimDesktopFixture() {
    app = desktop.launch(sourcePid, main.wallNow() - 1h);
    window = desktop.addWindow(app);
    field = desktop.addElement(app, window, "AXTextField");
    field->settable = {AXAttribute::value, AXAttribute::selectedText};
    desktop.focus(app, field);
    desktop.select(field, "Hello world", {{0, 11}});
    desktop.bringToFront(app);
    desktop.writePasteboard(userClipboard, otherPid);
    main.runUntilIdle();
  }

  SourceApplicationID sourceID() const { return SourceApplicationID{app->pid, *app->launch}; }

  // Runs the executor in virtual time, jumping from timer to timer, until `done` (at most `limit`).
  bool runVirtualUntil(const std::function<bool()>& done, Duration limit = 10s) {
    const MonotonicTime end = main.monotonicNow() + limit;
    for (;;) {
      main.runUntilIdle();
      if (done()) return true;
      auto next = main.nextTimerDelay();
      if (!next || main.monotonicNow() + *next > end) return false;
      main.advance(*next);
    }
  }
  // Lets virtual time pass, running everything that falls due.
  void pass(Duration duration) {
    main.runUntilIdle();
    main.advance(duration);
    main.runUntilIdle();
  }
};

}  // namespace glossweave::testing
