// The time from a capture request to the captured text on a real (headless) X11 desktop, for an
// application that copies at once: the test application of tests/platform/linux, a Qt line field
// holding a selection. The capture polls the clipboard every 20 ms, so the fastest timeline the
// capture allows reads the copy at the first poll after the keystroke; the counter
// "poll_interval_ms" is shown beside the measured time for that comparison. The user's clipboard
// (text and a small binary type) is snapshotted and put back in every round, as in use.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/linux_desktop.h"
#include "selection/copy_selection_reader.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

void BM_CaptureOnX11(benchmark::State& state) {
  testing::X11TestDesktop desktop;
  if (!desktop.isRunning()) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  testing::DesktopProcess app = desktop.startTestApplication("Glossweave bench source");
  ThreadedExecutor main;
  auto backend = LinuxDesktop::connect(main);
  if (!app.isStarted() || !backend) {
    state.SkipWithError("the test application or the desktop connection did not come up");
    return;
  }
  Platform platform = (*backend)->platform();
  app.ask("clipboard-set small");
  app.ask("text line " + testing::hexEncoded("Benchmark selection ✓ and more"));
  app.ask("focus line");
  app.ask("select line 0 21");
  auto running = platform.workspace.runningApplication(app.pid());
  const SourceApplicationID source{app.pid(),
                                   running && running->launchDate() ? *running->launchDate() : WallTime{}};
  std::unique_ptr<CopySelectionReader> reader;
  {
    std::promise<void> made;
    main.post([&] {
      reader = CopySelectionReader::system(platform, main);
      made.set_value();
    });
    made.get_future().wait();
  }

  std::size_t captured = 0;
  for (auto _ : state) {
    std::promise<TaskHandle<std::optional<SelectionReadOutcome>>> started;
    main.post(
        [&] { started.set_value(spawn(main, reader->readSelection(SelectionTarget::make(source), true))); });
    auto handle = started.get_future().get();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!handle.isDone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200us);
    if (handle.isDone()) {
      auto outcome = handle.get();
      if (outcome && outcome->result.isSelected()) ++captured;
    }
    state.PauseTiming();
    // The next capture waits for this one's clipboard guard; it is not part of the measured time.
    while (reader->hasOutstandingCapture() && std::chrono::steady_clock::now() < deadline + 2s)
      std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
  }
  state.counters["captured"] = static_cast<double>(captured);
  state.counters["poll_interval_ms"] = 20;
  std::promise<void> gone;
  main.post([&] {
    reader.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}
BENCHMARK(BM_CaptureOnX11)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace glossweave
BENCHMARK_MAIN();
