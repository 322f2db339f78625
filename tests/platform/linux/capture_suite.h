#pragma once

// The shared desktop of desktop_suite.h with the Linux backend on a threaded main executor, for tests
// that capture selections through the production reader (the test application's by the copy
// keystroke, unless a test asks it to offer its selection).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/desktop_suite.h"
#include "selection/application_identity.h"
#include "selection/copy_selection_reader.h"

namespace glossweave {

// A result as a failed expectation shows it: the text read, or the issue's kind.
inline void PrintTo(const SelectionReadResult& result, std::ostream* out) {
  if (result.text())
    *out << "selected \"" << *result.text() << "\"";
  else
    *out << "issue " << static_cast<int>(result.issue()->kind());
}

}  // namespace glossweave

namespace glossweave::testing {

class CaptureSuite : public DesktopSuite<ThreadedExecutor> {
 protected:
  // The test application offers nothing as PRIMARY, as some programs do: its selection is copied
  // with the keystroke, the way these tests look at. A test of reading the offered selection asks for
  // "offer-selection" itself.
  void SetUp() override {
    DesktopSuite<ThreadedExecutor>::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ask("offer-nothing");
  }

  // The running program `pid` as the workspace knows it.
  static SourceApplicationID source(std::int32_t pid) {
    auto running = platform().workspace.runningApplication(pid);
    return SourceApplicationID{pid, running && running->launchDate() ? *running->launchDate() : WallTime{}};
  }

  // A capture through `reader`, started on the main executor; nothing once `deadline` has passed.
  static std::optional<SelectionReadOutcome> capture(
      CopySelectionReader& reader, SelectionTarget target,
      std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    auto handle = onMain([&] { return spawn(*main_, reader.readSelection(std::move(target), true)); });
    EXPECT_TRUE(waitUntil([&] { return handle.isDone(); }, deadline));
    if (!handle.isDone()) return std::nullopt;
    return handle.get();
  }
};

}  // namespace glossweave::testing
