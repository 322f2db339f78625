// The time from a capture request to the captured text on a real (headless) X11 desktop, for an
// application that copies at once: the test application of tests/platform/linux, a Qt line field
// holding a selection. The capture polls the clipboard every 20 ms, so the fastest timeline the
// capture allows reads the copy at the first poll after the keystroke; the counter
// "poll_interval_ms" is shown beside the measured time for that comparison. The user's clipboard
// (text and a small binary type) is snapshotted and put back in every round, as in use.
//
// BM_CaptureOverLargeClipboardOnX11: the same capture while another program (xclip) holds a large
// clipboard that it serves by INCR: 2 MB of a binary type (argument 0) or 20 MB of text (argument 1,
// over the snapshot's 16 MiB bound, so the capture ends refused). Beside the time to the capture's
// outcome it reports "longest_main_busy_ms": the longest a probe posted to the main executor every
// millisecond had to wait, that is the longest the main thread was busy in one go (goal: 16 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/linux_desktop.h"
#include "selection/copy_selection_reader.h"
#include "support/test_paths.h"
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

// Posts a probe to `main` every millisecond and keeps the longest wait before one ran.
class MainThreadProbe {
 public:
  explicit MainThreadProbe(Executor& main) : main_(main) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto posted = std::make_shared<std::atomic<bool>>(false);
        const auto at = std::chrono::steady_clock::now();
        main_.post([this, posted, at] {
          record(std::chrono::steady_clock::now() - at);
          *posted = true;
        });
        while (!*posted && !stop_) std::this_thread::sleep_for(100us);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~MainThreadProbe() {
    stop_ = true;
    thread_.join();
  }
  double longestMilliseconds() const { return longest_.load() / 1000.0; }

 private:
  void record(std::chrono::steady_clock::duration waited) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
    auto seen = longest_.load();
    while (micros > seen && !longest_.compare_exchange_weak(seen, micros)) {
    }
  }
  Executor& main_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_{0};
  std::thread thread_;
};

void BM_CaptureOverLargeClipboardOnX11(benchmark::State& state) {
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
  const bool text = state.range(0) == 1;
  std::string content(text ? 20'000'000 : 2'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = text ? static_cast<char>('a' + i % 26) : static_cast<char>((i * 2654435761U) >> 13);
  testing::TemporaryDirectory files;
  const auto path = files.path() / "clipboard";
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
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
  double longestBusy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every round begins with the other program's large clipboard.
    testing::DesktopProcess owner = desktop.start({"xclip", "-quiet", "-selection", "clipboard", "-t",
                                                   text ? "UTF8_STRING" : "image/png", "-i", path.string()});
    const auto owned = std::chrono::steady_clock::now() + 5s;
    while (platform.pasteboard.ownerProcessIdentifier() != owner.pid() &&
           std::chrono::steady_clock::now() < owned)
      std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
    MainThreadProbe probe(main);
    std::promise<TaskHandle<std::optional<SelectionReadOutcome>>> started;
    main.post(
        [&] { started.set_value(spawn(main, reader->readSelection(SelectionTarget::make(source), true))); });
    auto handle = started.get_future().get();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!handle.isDone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200us);
    if (handle.isDone()) {
      auto outcome = handle.get();
      if (outcome && outcome->result.isSelected()) ++captured;
    }
    state.PauseTiming();
    longestBusy = std::max(longestBusy, probe.longestMilliseconds());
    while (reader->hasOutstandingCapture() && std::chrono::steady_clock::now() < deadline + 2s)
      std::this_thread::sleep_for(1ms);
    owner.stop();
    state.ResumeTiming();
  }
  state.counters["captured"] = static_cast<double>(captured);
  state.counters["longest_main_busy_ms"] = longestBusy;
  std::promise<void> gone;
  main.post([&] {
    reader.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}
BENCHMARK(BM_CaptureOverLargeClipboardOnX11)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
}  // namespace glossweave
BENCHMARK_MAIN();
