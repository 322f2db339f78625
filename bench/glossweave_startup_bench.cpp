// The real glossweave program on a headless X11 desktop with a tray host: the time from starting the
// process to its tray icon mapped in the tray ("start-up to the tray icon shown", goal under 150 ms),
// then, after it has settled, its resident memory ("idle_rss_mb", goal under 40 MB) and the number of
// times its threads were woken during one idle second ("idle_wakeups_per_s", goal 0: the process sleeps
// until an event arrives). A fresh home folder each round: "first_run" starts with nothing, so the
// settings window opens beside the icon; "later_run" starts as after the user has seen it once, with
// the icon alone, which is how the program idles for hours.
// A second benchmark opens the settings window and closes it again, several times (a second start shows
// it in the running program): the resident memory once it is closed ("idle_rss_after_settings_mb") and
// what each further opening adds ("rss_growth_per_opening_mb", goal 0).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Adds to `found` the viewable windows of process `pid` below `window` that are at least
// `minimumWidth` wide; with `firstOnly`, stops at the first.
void findWindows(Display* display, Window window, long pid, Atom pidAtom, int minimumWidth, bool firstOnly,
                 std::vector<Window>& found) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      attributes.width >= minimumWidth) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      const long owner = count == 1 ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : 0;
      XFree(data);
      if (owner == pid) found.push_back(window);
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int childCount = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &childCount)) return;
  for (unsigned int i = 0; i < childCount && !(firstOnly && !found.empty()); ++i)
    findWindows(display, children[i], pid, pidAtom, minimumWidth, firstOnly, found);
  if (children != nullptr) XFree(children);
}

// Whether a viewable window of process `pid` exists on the display.
bool hasViewableWindow(Display* display, long pid, Atom pidAtom) {
  std::vector<Window> found;
  findWindows(display, DefaultRootWindow(display), pid, pidAtom, 0, true, found);
  return !found.empty();
}

// The viewable windows of process `pid` wider than a tray icon (the settings window).
std::vector<Window> wideWindows(Display* display, long pid, Atom pidAtom) {
  std::vector<Window> found;
  findWindows(display, DefaultRootWindow(display), pid, pidAtom, 65, false, found);
  return found;
}

// Asks `window` to close, as its title bar's close button does.
void closeWindow(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// The sum of a counter over every thread of the process.
long threadCounter(pid_t pid, const std::string& name) {
  long total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(name + ":")) total += std::stol(line.substr(name.size() + 1));
  }
  return total;
}

long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// A headless desktop with a tray host (trayer) and a display connection of the benchmark's own.
struct TrayDesktop {
  TrayDesktop() {
    if (!desktop.isRunning()) {
      error = desktop.error();
      return;
    }
    tray = desktop.start({"trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                          "--widthtype", "request", "--height", "24"});
    display = XOpenDisplay(desktop.display().c_str());
    if (display == nullptr || !tray.isStarted()) {
      error = "the display or trayer did not come up";
      return;
    }
    pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  }
  ~TrayDesktop() {
    if (display != nullptr) XCloseDisplay(display);
    tray.stop();
  }
  TrayDesktop(const TrayDesktop&) = delete;
  TrayDesktop& operator=(const TrayDesktop&) = delete;

  testing::X11TestDesktop desktop;
  testing::DesktopProcess tray;
  Display* display = nullptr;
  Atom pidAtom = None;
  std::string error;
  const std::string program = std::string(GLOSSWEAVE_BINARY_DIR) + "/bin/glossweave";
};

// The program's environment in the fresh home folder `home`: its runtime folder made, private.
std::vector<std::string> homeEnvironment(const testing::TemporaryDirectory& home) {
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  return {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
          "XDG_CONFIG_HOME=" + (home.path() / "config").string()};
}

void BM_GlossweaveStartup(benchmark::State& state) {
  const bool firstRun = state.range(0) == 1;
  state.SetLabel(firstRun ? "first_run" : "later_run");
  TrayDesktop tray;
  if (!tray.error.empty()) {
    state.SkipWithError(tray.error.c_str());
    return;
  }
  testing::X11TestDesktop& desktop = tray.desktop;
  Display* display = tray.display;
  const Atom pidAtom = tray.pidAtom;
  const std::string& program = tray.program;
  double rss = 0, wakeups = 0;
  for (auto _ : state) {
    testing::TemporaryDirectory home;
    const std::vector<std::string> environment = homeEnvironment(home);
    if (!firstRun) {
      std::filesystem::create_directories(home.path() / "config" / "glossweave");
      std::ofstream(home.path() / "config" / "glossweave" / "defaults.json")
          << R"({"settings.hasPresentedGettingStarted": true})";
    }
    const auto start = Clock::now();
    testing::DesktopProcess process = desktop.start({program}, environment);
    bool shown = false;
    while (!(shown = hasViewableWindow(display, process.pid(), pidAtom)) && Clock::now() - start < 10s)
      std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!shown) {
      state.SkipWithError("the tray icon did not show within 10 s");
      break;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(2s);  // settled: restoration and first availability report done
    rss = static_cast<double>(residentKilobytes(process.pid())) / 1024.0;
    const long before = threadCounter(process.pid(), "voluntary_ctxt_switches") +
                        threadCounter(process.pid(), "nonvoluntary_ctxt_switches");
    std::this_thread::sleep_for(1s);
    wakeups = static_cast<double>(threadCounter(process.pid(), "voluntary_ctxt_switches") +
                                  threadCounter(process.pid(), "nonvoluntary_ctxt_switches") - before);
    process.stop(5s);
    state.ResumeTiming();
  }
  state.counters["idle_rss_mb"] = rss;
  state.counters["idle_wakeups_per_s"] = wakeups;
}
BENCHMARK(BM_GlossweaveStartup)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_GlossweaveSettingsWindowMemory(benchmark::State& state) {
  constexpr int kOpenings = 4;
  TrayDesktop tray;
  if (!tray.error.empty()) {
    state.SkipWithError(tray.error.c_str());
    return;
  }
  testing::X11TestDesktop& desktop = tray.desktop;
  Display* display = tray.display;
  const Atom pidAtom = tray.pidAtom;
  const std::string& program = tray.program;
  double afterFirst = 0, growth = 0;
  for (auto _ : state) {
    testing::TemporaryDirectory home;
    const std::vector<std::string> environment = homeEnvironment(home);
    // The first run shows the settings window by itself; each later start asks the running program.
    testing::DesktopProcess process = desktop.start({program}, environment);
    std::vector<double> closed;
    for (int opening = 0; opening < kOpenings; ++opening) {
      if (opening > 0) {
        testing::DesktopProcess second = desktop.start({program}, environment);
        second.waitForExit(10s);
      }
      std::vector<Window> windows;
      const auto start = Clock::now();
      while (windows.empty() && Clock::now() - start < 10s) {
        std::this_thread::sleep_for(50ms);
        windows = wideWindows(display, process.pid(), pidAtom);
      }
      if (windows.empty()) {
        state.SkipWithError("the settings window did not show within 10 s");
        break;
      }
      std::this_thread::sleep_for(1s);
      for (Window window : windows) closeWindow(display, window);
      std::this_thread::sleep_for(4s);
      closed.push_back(static_cast<double>(residentKilobytes(process.pid())) / 1024.0);
    }
    process.stop(5s);
    if (closed.size() == kOpenings) {
      afterFirst = closed.front();
      growth = (closed.back() - closed[1]) / (kOpenings - 2);
    }
  }
  state.counters["idle_rss_after_settings_mb"] = afterFirst;
  state.counters["rss_growth_per_opening_mb"] = growth;
}
BENCHMARK(BM_GlossweaveSettingsWindowMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
