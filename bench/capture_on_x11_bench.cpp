// The time from a capture request to the captured text on a real (headless) X11 desktop, for an
// application that copies at once: the test application of tests/platform/linux, a Qt line field
// holding a selection. The capture polls the clipboard every 20 ms, so the fastest timeline the
// capture allows reads the copy at the first poll after the keystroke; the counter
// "poll_interval_ms" is shown beside the measured time for that comparison. The user's clipboard
// (text and a small binary type) is snapshotted and put back in every round, as in use.
//
// BM_AccessibilityQuestionOnX11: one accessibility question of the kind a capture asks (an element's
// role), answered by the test application.
//
// BM_CaptureOverLargeClipboardOnX11: the same capture while another program (xclip) holds a large
// clipboard that it serves by INCR: 2 MB of a binary type (argument 0) or 20 MB of text (argument 1,
// over the snapshot's 16 MiB bound, so the capture ends refused). Beside the time to the capture's
// outcome it reports "longest_main_busy_ms": the longest a probe posted to the main executor every
// millisecond had to wait, that is the longest the main thread was busy in one go (goal: 16 ms).
//
// BM_SnapshotOfLargeClipboardOnX11: the clipboard snapshot alone, as the capture takes it first, while
// xclip holds 10 MB (argument 0) or 20 MB (argument 1) of text. Its bound is 0.5 s whatever the
// content: "longest_ms" is the longest snapshot of the rounds, "refused" how many ended refused (20 MB
// is over the 16 MiB bound; 10 MB within it, refused only when it cannot be read within the time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/task.h"
#include "base/threaded_executor.h"
#include "platform/linux/linux_desktop.h"
#include "selection/copy_selection_reader.h"
#include "selection/selection_model.h"
#include "selection/selection_pasteboard.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;

// One desktop with the test application holding a selection, the Linux backend on a threaded main
// executor and the production reader, shared by every benchmark of the program: libatspi joins the
// accessibility bus of the first desktop it meets, once per process, so captures on a desktop
// started later would run without accessibility and end at once, refused.
class CaptureBench {
 public:
  // The program's desktop, started at the first call; none (and `state` skipped) when it did not
  // come up.
  static CaptureBench* shared(benchmark::State& state) {
    if (!instance()) instance().reset(new CaptureBench());
    if (!instance()->error_.empty()) {
      state.SkipWithError(instance()->error_.c_str());
      return nullptr;
    }
    return instance().get();
  }
  // Ends the desktop, once every benchmark ran.
  static void end() { instance().reset(); }

 private:
  static std::unique_ptr<CaptureBench>& instance() {
    static std::unique_ptr<CaptureBench> bench;
    return bench;
  }

  CaptureBench() {
    if (!desktop_.isRunning()) {
      error_ = desktop_.error();
      return;
    }
    app_ = desktop_.startTestApplication("Glossweave bench source");
    auto backend = LinuxDesktop::connect(main_);
    if (!app_.isStarted() || !backend) {
      error_ = "the test application or the desktop connection did not come up";
      return;
    }
    backend_ = std::move(*backend);
    // The helper starts on its own and hears focus changes from when it runs.
    backend_->platform().accessibility.isProcessTrusted();
    app_.ask("text line " + testing::hexEncoded("Benchmark selection ✓ and more"));
    app_.ask("focus line");
    app_.ask("select line 0 21");
    auto running = platform().workspace.runningApplication(app_.pid());
    source_ = {app_.pid(), running && running->launchDate() ? *running->launchDate() : WallTime{}};
    onMain([this] { reader_ = CopySelectionReader::system(platform(), main_); });
    // Measured once the helper runs and the application's field is on the accessibility bus: a capture
    // before that is refused at once, and would be measured as such.
    backend_->awaitAccessibility();
    const auto warm = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < warm) {
      const bool captured = capture(std::chrono::steady_clock::now() + 5s);
      awaitGuard(std::chrono::steady_clock::now() + 5s);
      if (captured) break;
      std::this_thread::sleep_for(200ms);
    }
  }

 public:
  ~CaptureBench() {
    if (reader_) onMain([this] { reader_.reset(); });
  }

  testing::X11TestDesktop& desktop() { return desktop_; }
  testing::DesktopProcess& app() { return app_; }
  ThreadedExecutor& main() { return main_; }
  Platform platform() { return backend_->platform(); }

  // Captures the selection and waits for the outcome until `deadline`; whether the text was captured.
  bool capture(std::chrono::steady_clock::time_point deadline) {
    std::promise<TaskHandle<std::optional<SelectionReadOutcome>>> started;
    main_.post([&] {
      started.set_value(spawn(main_, reader_->readSelection(SelectionTarget::make(source_), true)));
    });
    auto handle = started.get_future().get();
    while (!handle.isDone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200us);
    if (!handle.isDone()) return false;
    auto outcome = handle.get();
    return outcome && outcome->result.isSelected();
  }

  // Waits (until `deadline`) for the last capture's clipboard guard to end.
  void awaitGuard(std::chrono::steady_clock::time_point deadline) {
    while (reader_->hasOutstandingCapture() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }

 private:
  void onMain(std::function<void()> work) {
    std::promise<void> done;
    main_.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  testing::X11TestDesktop desktop_;
  testing::DesktopProcess app_;
  ThreadedExecutor main_;
  std::unique_ptr<LinuxDesktop> backend_;
  SourceApplicationID source_;
  std::unique_ptr<CopySelectionReader> reader_;
  std::string error_;
};

void BM_CaptureOnX11(benchmark::State& state) {
  CaptureBench* bench = CaptureBench::shared(state);
  if (bench == nullptr) return;
  bench->app().ask("clipboard-set small");
  std::size_t captured = 0;
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    if (bench->capture(deadline)) ++captured;
    state.PauseTiming();
    // The next capture waits for this one's clipboard guard; it is not part of the measured time.
    bench->awaitGuard(deadline + 2s);
    state.ResumeTiming();
  }
  state.counters["captured"] = static_cast<double>(captured);
  state.counters["poll_interval_ms"] = 20;
}
BENCHMARK(BM_CaptureOnX11)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// One accessibility question (the focused element's role in the test application) as a capture asks
// it, through the desktop's accessibility: the cost of the crossing to wherever libatspi runs and
// back, beside the application's own answer.
void BM_AccessibilityQuestionOnX11(benchmark::State& state) {
  CaptureBench* bench = CaptureBench::shared(state);
  if (bench == nullptr) return;
  Accessibility& accessibility = bench->platform().accessibility;
  AXElement application = accessibility.applicationElement(bench->app().pid());
  auto focused = accessibility.copyAttribute(application, AXAttribute::focusedUIElement);
  if (!focused || !focused->get<AXElement>()) {
    state.SkipWithError("no focused element");
    return;
  }
  const AXElement element = *focused->get<AXElement>();
  std::size_t answered = 0;
  for (auto _ : state) {
    if (accessibility.copyAttribute(element, AXAttribute::role)) ++answered;
  }
  state.counters["answered"] = static_cast<double>(answered);
}
BENCHMARK(BM_AccessibilityQuestionOnX11)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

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
  CaptureBench* bench = CaptureBench::shared(state);
  if (bench == nullptr) return;
  const bool text = state.range(0) == 1;
  std::string content(text ? 20'000'000 : 2'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = text ? static_cast<char>('a' + i % 26) : static_cast<char>((i * 2654435761U) >> 13);
  testing::TemporaryDirectory files;
  const auto path = files.path() / "clipboard";
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  std::size_t captured = 0;
  double longestBusy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every round begins with the other program's large clipboard.
    testing::DesktopProcess owner =
        bench->desktop().start({"xclip", "-quiet", "-selection", "clipboard", "-t",
                                text ? "UTF8_STRING" : "image/png", "-i", path.string()});
    const auto owned = std::chrono::steady_clock::now() + 5s;
    while (bench->platform().pasteboard.ownerProcessIdentifier() != owner.pid() &&
           std::chrono::steady_clock::now() < owned)
      std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
    MainThreadProbe probe(bench->main());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    if (bench->capture(deadline)) ++captured;
    state.PauseTiming();
    longestBusy = std::max(longestBusy, probe.longestMilliseconds());
    bench->awaitGuard(deadline + 2s);
    owner.stop();
    state.ResumeTiming();
  }
  state.counters["captured"] = static_cast<double>(captured);
  state.counters["longest_main_busy_ms"] = longestBusy;
}
BENCHMARK(BM_CaptureOverLargeClipboardOnX11)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_SnapshotOfLargeClipboardOnX11(benchmark::State& state) {
  CaptureBench* bench = CaptureBench::shared(state);
  if (bench == nullptr) return;
  std::string content(state.range(0) == 1 ? 20'000'000 : 10'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  testing::TemporaryDirectory files;
  const auto path = files.path() / "clipboard";
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  SystemSelectionPasteboard pasteboard(bench->platform().pasteboard,
                                       [] { return std::chrono::steady_clock::now(); });

  std::size_t refused = 0;
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::DesktopProcess owner = bench->desktop().start(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", path.string()});
    const auto owned = std::chrono::steady_clock::now() + 5s;
    while (bench->platform().pasteboard.ownerProcessIdentifier() != owner.pid() &&
           std::chrono::steady_clock::now() < owned)
      std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    try {
      benchmark::DoNotOptimize(pasteboard.snapshot());
    } catch (const SelectionAccessFailure&) {
      ++refused;
    }
    longest = std::max(
        longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    // The rest of a transfer given up on is taken off the owner before it goes.
    (void)bench->platform().pasteboard.itemTypes();
    owner.stop();
    state.ResumeTiming();
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_SnapshotOfLargeClipboardOnX11)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();

}  // namespace
}  // namespace glossweave
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  glossweave::CaptureBench::end();
  benchmark::Shutdown();
  return 0;
}
