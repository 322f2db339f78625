#pragma once

// The shared desktop of desktop_suite.h with the Linux backend on a threaded main executor, for tests
// that capture selections through the production reader.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/desktop_suite.h"
#include "selection/application_identity.h"
#include "selection/copy_selection_reader.h"

namespace glossweave::testing {

class CaptureSuite : public DesktopSuite<ThreadedExecutor> {
 protected:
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
