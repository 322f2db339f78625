/*
 * Runs a private X11 desktop for tests out of child processes and looks at it through Xlib and
 * D-Bus. Start-up goes in order, X server, session bus, accessibility bus, window manager, since
 * the later programs get the addresses of the earlier ones through environment(). Spawning returns
 * before a program is ready, so each step polls for a visible sign of readiness with a deadline.
 * The process ids collected on the way are ended in reverse order by stopAll(), while programs
 * started for a test belong to a DesktopProcess, which ends its own child. The accessibility
 * queries open a fresh bus connection per call and walk the AT-SPI tree from there.
 */
#include "support/x11_test_desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include "support/process_descriptors.h"
#include "support/session_bus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace glossweave::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limit for one start-up step, not for the whole start, which can take several times as long.
constexpr auto kStepDeadline = 10s;

// Milliseconds left for poll(). A passed deadline gives 0 and not a negative number, which poll()
// would take as waiting without limit.
int remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The raw result of a spawn. The descriptors are plain numbers that whoever receives this must
// close; -1 marks one that was not made.
struct Spawned {
  pid_t pid = -1;
  int input = -1;   // our end of its standard input
  int output = -1;  // our end of its standard output
  int extra = -1;   // our end of a pipe on its descriptor 3
};

// Starts a program found through PATH and returns its id, or -1, with our pipe ends. Without
// pipes, input is /dev/null and output goes to the log; errors go to the log in both cases.
Spawned spawnProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::filesystem::path& log, bool pipes, bool extraPipe, bool ownGroup = false) {
  std::vector<char*> argv;
  // posix_spawn wants non-const pointers; these point into the caller's strings, which outlive the
  // call.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, extra[2] = {-1, -1};
  // Close-on-exec keeps our pipe ends out of this child and of children spawned later. A stray
  // copy there would hold a pipe open and hide its end. The copies made by dup2 do not inherit the
  // flag and survive the exec.
  if (pipes && pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (extraPipe && pipe2(extra, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, extra[1], 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own process id, which is what lets
    // terminate() address the group as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  Spawned spawned;
  if (posix_spawnp(&spawned.pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
    spawned.pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too: while we held a writing end, reading from a program
  // that had ended would not report end of file.
  for (int fd : {in[0], out[1], extra[1]})
    if (fd >= 0) close(fd);
  spawned.input = in[1];
  spawned.output = out[0];
  spawned.extra = extra[0];
  return spawned;
}

// Ends `pid` (with `group`, its whole process group, which it leads) and reaps it. A group is waited
// for until none of it runs, a few seconds at most: a program's helpers are not our children.
void terminate(pid_t pid, std::chrono::milliseconds grace, bool group = false) {
  // Also protects the signal below: kill() takes 0 as our own process group and -1 as every
  // process we may signal.
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  ::kill(target, SIGTERM);
  const auto deadline = Clock::now() + grace;
  bool reaped = false;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as reaped.
    if (done == pid || (done < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A group is killed even when its leader ended in time, because its helpers may have ignored or
  // outlived SIGTERM.
  if (!reaped || group) ::kill(target, SIGKILL);
  // This may block, but SIGKILL has just been sent, and without the wait the child would remain as
  // a zombie.
  if (!reaped) waitpid(pid, nullptr, 0);
  if (group) waitUntil([&] { return !processGroupRuns(pid); }, 5s);
}

// Polls until the check holds. The last call after the deadline decides the result, so the check
// runs at least once even with a zero timeout.
template <typename Check>
bool waitUntil(Check check, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

// A name starting with a slash is tested as it is; others are looked up in the folders of PATH.
bool programExists(const std::string& name) {
  if (name.starts_with("/")) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  // With "/usr/bin:/bin" (13 characters) the first folder ends at 8, the second runs from 9 to 13,
  // and start = 14 ends the loop. The min() turns a missing colon into the end of the text.
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    if (access((folders.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Calls a method and waits at most a second. Returns a reply the caller must unref, or null on an
// error, a timeout or a reply of another type than replyType. The no-auto-start flag keeps a query
// from launching the service it asks about.
GVariant* callBus(GDBusConnection* connection, const char* destination, const char* path,
                  const char* interface, const char* method, GVariant* parameters, const char* replyType) {
  return g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                     G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                     nullptr, nullptr);
}

// An unreachable bus and a name without an owner both give false, so this can be polled while the
// bus and the service are still starting.
bool nameHasOwner(const std::string& busAddress, const char* name) {
  GDBusConnection* connection = connectToBus(busAddress);
  if (connection == nullptr) return false;
  GVariant* reply = callBus(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), "(b)");
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(connection);
  return owned;
}

// Reads the first 32-bit item of a property. The result is 0 when the property is absent or has
// another type, which callers treat as "not there".
unsigned long windowProperty(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands out format 32 data as an array of long, 8 bytes per item on 64-bit systems, hence
    // the cast to unsigned long and not to a 32-bit type.
    if (count > 0 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return value;
}

}  // namespace

// --- DesktopProcess ---------------------------------------------------------------------------------

DesktopProcess::~DesktopProcess() {
  stop();
}

// The source is left with -1 in place of its process and descriptors, so its destructor ends and
// closes nothing.
DesktopProcess::DesktopProcess(DesktopProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      group_(other.group_),
      buffered_(std::move(other.buffered_)) {}

DesktopProcess& DesktopProcess::operator=(DesktopProcess&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far; its id and pipes would otherwise be lost when overwritten.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    group_ = other.group_;
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

// Writes the line with its newline in a single call; a partial write counts as failure.
bool DesktopProcess::send(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Returns the next line without its newline, or nothing on timeout, error or end of output. An
// incomplete line stays in buffered_ for the next call.
std::optional<std::string> DesktopProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before reading because one read can bring several lines: after
    // "a\nb\nc" arrives, this call returns "a", the next returns "b" without reading, and "c"
    // waits for its newline.
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    pollfd descriptor{output_, POLLIN, 0};
    const int left = remaining(deadline);
    if (left <= 0 || poll(&descriptor, 1, left) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// The reply is simply the next line of output, so lines left unread from before would be taken as
// the answer.
std::optional<std::string> DesktopProcess::ask(const std::string& line, std::chrono::milliseconds timeout) {
  if (!send(line)) return std::nullopt;
  return readLine(timeout);
}

void DesktopProcess::stop(std::chrono::milliseconds grace) {
  // Closing the input first lets a program that reads until end of file finish by itself. The
  // exchanges leave -1 behind, so a second stop() does nothing.
  if (input_ >= 0) close(std::exchange(input_, -1));
  if (output_ >= 0) close(std::exchange(output_, -1));
  terminate(std::exchange(pid_, -1), grace, group_);
}

// Waits without sending a signal; false means the process still runs and remains ours. With no
// process it returns true at once.
bool DesktopProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t done = waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      // The id is cleared first because the child is reaped and its number may be reused; stop()
      // then just closes the pipes.
      pid_ = -1;
      stop();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Only sends the signal. pid_ stays set so that waitForExit() or stop() can still reap the child.
void DesktopProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// --- X11TestDesktop ---------------------------------------------------------------------------------

X11TestDesktop::X11TestDesktop() {
  running_ = start();
  // A start that failed halfway leaves the earlier programs running, so they are ended here;
  // error_ keeps the reason.
  if (!running_) stopAll();
}

X11TestDesktop::~X11TestDesktop() {
  stopAll();
}

void X11TestDesktop::stopAll() {
  // Newest first, so that the window manager and the buses go before the X server they may depend
  // on. Each gets up to three seconds before it is killed.
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) terminate(*pid, 3s);
  pids_.clear();
  for (int fd : keptDescriptors_) close(fd);
  keptDescriptors_.clear();
}

// Composes a child's variables: ours without those replaced here, then the desktop's own, then the
// extra ones. During start() display_ and busAddress_ may still be empty, so the result depends on
// when it is called.
std::vector<std::string> X11TestDesktop::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> result;
  const auto root = root_.path();
  const std::vector<std::string> own = {
      "DISPLAY=" + display_,
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "HOME=" + root.string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
  };
  auto overridden = [&](const std::string& variable) {
    // The name keeps its "=", so that "HOME=" does not match a variable such as "HOMEPAGE=x".
    const std::string name = variable.substr(0, variable.find('=') + 1);
    for (const auto& list : {own, extra})
      for (const auto& mine : list)
        if (mine.starts_with(name)) return true;
    // Dropped without a replacement: left in place, they could lead a program to the desktop the
    // tests were started from.
    return name == "WAYLAND_DISPLAY=" || name == "AT_SPI_BUS_ADDRESS=";
  };
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (!overridden(*variable)) result.emplace_back(*variable);
  result.insert(result.end(), own.begin(), own.end());
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

DesktopProcess X11TestDesktop::start(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& extraEnvironment) {
  return startProgram(arguments, extraEnvironment, false);
}

DesktopProcess X11TestDesktop::startGroup(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& extraEnvironment) {
  return startProgram(arguments, extraEnvironment, true);
}

DesktopProcess X11TestDesktop::startProgram(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& extraEnvironment, bool ownGroup) {
  // Input and output are piped to the test, while error messages gather in programs.log, which
  // programsLog() reads.
  Spawned spawned = spawnProgram(arguments, environment(extraEnvironment), root_.path() / "programs.log",
                                 true, false, ownGroup);
  if (spawned.pid <= 0) {
    // No DesktopProcess takes over the pipe ends in this case, so they are closed by hand.
    for (int fd : {spawned.input, spawned.output})
      if (fd >= 0) close(fd);
    return {};
  }
  return DesktopProcess(spawned.pid, spawned.input, spawned.output, ownGroup);
}

// Brings the desktop up step by step. On failure it returns false with the reason in error_ and
// leaves the clean-up to the constructor.
bool X11TestDesktop::start() {
  const struct {
    const char* program;
    const char* package;
  } needed[] = {{"Xvfb", "xvfb"},
                {"dbus-daemon", "dbus-daemon"},
                {"/usr/libexec/at-spi-bus-launcher", "at-spi2-core"},
                {"openbox", "openbox"}};
  // Checked before anything is spawned, so a missing program is reported by its package name and
  // not as a timeout.
  for (const auto& [program, package] : needed)
    if (!programExists(program)) {
      error_ = std::string("missing Debian package ") + package + " (" + program + " is not installed)";
      return false;
    }

  const auto root = root_.path();
  for (const char* folder : {"run", "data", "config", "cache"})
    std::filesystem::create_directories(root / folder);
  // The runtime directory must be accessible to its owner alone, as the XDG specification demands.
  chmod((root / "run").c_str(), 0700);
  const auto log = root / "desktop.log";

  // 1. The X server, which writes its display number once it accepts connections. The number is
  // drawn from a wide range rather than the first free one: a server of another test that is just
  // ending could otherwise remove the socket of a new server on the number it gave up.
  std::mt19937 draw(std::random_device{}());
  // Up to five numbers are tried. A server that ends or stays silent costs one attempt, whereas a
  // failed spawn gives up at once, as another number would not help.
  for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
    const std::string number = std::to_string(std::uniform_int_distribution<int>(200, 30000)(draw));
    Spawned xvfb = spawnProgram(
        {"Xvfb", ":" + number, "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        environment(), log, false, true);
    if (xvfb.pid <= 0) {
      error_ = "Xvfb could not be started (Debian package xvfb)";
      return false;
    }
    std::string written;
    const auto deadline = Clock::now() + kStepDeadline;
    // The number may arrive in pieces, for example "234" and then "17\n", so reading goes on until
    // the newline shows it is complete.
    while (written.find('\n') == std::string::npos) {
      pollfd descriptor{xvfb.extra, POLLIN, 0};
      if (poll(&descriptor, 1, remaining(deadline)) <= 0) break;
      char chunk[32];
      const ssize_t got = read(xvfb.extra, chunk, sizeof chunk);
      if (got <= 0) break;  // it ended: most likely the number is taken
      written.append(chunk, static_cast<std::size_t>(got));
    }
    close(xvfb.extra);
    if (written.find('\n') == std::string::npos) {
      // This server was not added to pids_ yet, so stopAll() would not find it; it has to be ended
      // here.
      terminate(xvfb.pid, 1s);
      continue;
    }
    pids_.push_back(xvfb.pid);
    // "23417\n" becomes ":23417". Filling display_ also ends the loop and gives the programs
    // started next their DISPLAY.
    display_ = ":" + written.substr(0, written.find('\n'));
  }
  if (display_.empty()) {
    error_ = "Xvfb did not report a display in time";
    return false;
  }

  // 2. A private session bus, without service activation.
  const auto socket = root / "run" / "bus";
  // Set before the configuration is written and before later environment() calls, so the daemon
  // and its clients agree on one address.
  busAddress_ = "unix:path=" + socket.string();
  writeSessionBusConfig(root / "bus.conf", busAddress_);
  // With --nofork the spawned process is the daemon itself, so the id kept in pids_ is the right
  // one to end.
  Spawned bus = spawnProgram(
      {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (root / "bus.conf").string()},
      environment(), log, false, false);
  if (bus.pid <= 0) {
    error_ = "dbus-daemon could not be started (Debian package dbus-daemon)";
    return false;
  }
  pids_.push_back(bus.pid);
  // Being spawned does not mean it is listening yet, so a successful connection is the sign of
  // readiness.
  if (!waitUntil(
          [&] {
            GDBusConnection* connection = connectToBus(busAddress_);
            if (connection == nullptr) return false;
            g_object_unref(connection);
            return true;
          },
          kStepDeadline)) {
    error_ = "the private session bus did not come up";
    return false;
  }

  // 3. The accessibility bus, switched on.
  Spawned launcher = spawnProgram({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"},
                                  environment(), log, false, false);
  if (launcher.pid <= 0) {
    error_ = "at-spi-bus-launcher could not be started (Debian package at-spi2-core)";
    return false;
  }
  pids_.push_back(launcher.pid);
  // Once this name has an owner, accessibilityBus() has a service to ask for the address of the
  // AT-SPI bus.
  if (!waitUntil([&] { return nameHasOwner(busAddress_, "org.a11y.Bus"); }, kStepDeadline)) {
    error_ = "the AT-SPI bus (org.a11y.Bus) did not come up (Debian package at-spi2-core)";
    return false;
  }

  // 4. A window manager that keeps the EWMH properties.
  Spawned openbox = spawnProgram({"openbox", "--sm-disable"}, environment(), log, false, false);
  if (openbox.pid <= 0) {
    error_ = "openbox could not be started (Debian package openbox)";
    return false;
  }
  pids_.push_back(openbox.pid);
  Display* display = nullptr;
  waitUntil([&] { return (display = XOpenDisplay(display_.c_str())) != nullptr; }, kStepDeadline);
  if (display == nullptr) {
    error_ = "the X server " + display_ + " does not accept connections";
    return false;
  }
  // An EWMH window manager sets this root window property to a window of its own, so a non-zero
  // value shows that openbox has taken over.
  const bool managed = waitUntil(
      [&] {
        return windowProperty(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) !=
               0;
      },
      kStepDeadline);
  XCloseDisplay(display);
  if (!managed) {
    error_ = "openbox did not take over the display in time";
    return false;
  }

  // Changes the test process itself, so that libraries used inside the test also reach this
  // desktop. It comes last, so a failed start leaves the variables untouched.
  for (const auto& variable :
       {std::pair{"DISPLAY", display_}, std::pair{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
        std::pair{"XDG_RUNTIME_DIR", (root / "run").string()}})
    setenv(variable.first, variable.second.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("AT_SPI_BUS_ADDRESS");
  return true;
}

// Returns at most the last `limit` bytes, since the newest output is at the end; the cut may fall
// inside a line. A log that cannot be read gives an empty text.
std::string X11TestDesktop::programsLog(std::size_t limit) const {
  std::ifstream stream(root_.path() / "programs.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  return text.size() > limit ? text.substr(text.size() - limit) : text;
}

// Goes from the root window's active window to the process id that window states. It is 0 without
// a display, an active window or a stated id.
pid_t X11TestDesktop::activeWindowProcess() const {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return 0;
  const auto window = windowProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  const auto pid = window != 0 ? windowProperty(display, window, "_NET_WM_PID", XA_CARDINAL) : 0;
  XCloseDisplay(display);
  return static_cast<pid_t>(pid);
}

namespace {

// The AT-SPI bus of a desktop whose session bus is at `sessionAddress`, or null.
GDBusConnection* accessibilityBus(const std::string& sessionAddress) {
  // Takes two steps: the session bus is needed just to ask for the address of the separate AT-SPI
  // bus. The caller must unref the connection returned.
  GDBusConnection* session = connectToBus(sessionAddress);
  if (session == nullptr) return nullptr;
  std::string address;
  if (GVariant* reply =
          callBus(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)")) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    // The "&s" format lends text owned by the reply, so it is copied before the reply is released.
    address = text != nullptr ? text : "";
    g_variant_unref(reply);
  }
  g_object_unref(session);
  return address.empty() ? nullptr : connectToBus(address);
}

using ObjectReference = std::pair<std::string, std::string>;  // bus name, object path

// Asks an object for its direct children. A failed call gives an empty list, just like an object
// without children.
std::vector<ObjectReference> childrenOf(GDBusConnection* bus, const ObjectReference& object) {
  std::vector<ObjectReference> children;
  if (GVariant* reply = callBus(bus, object.first.c_str(), object.second.c_str(), "org.a11y.atspi.Accessible",
                                "GetChildren", nullptr, "(a(so))")) {
    GVariantIter* iterator = nullptr;
    g_variant_get(reply, "(a(so))", &iterator);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iterator, "(&s&o)", &name, &path)) children.emplace_back(name, path);
    g_variant_iter_free(iterator);
    g_variant_unref(reply);
  }
  return children;
}

// The applications on the AT-SPI desktop that belong to process `pid`.
std::vector<ObjectReference> applicationsOf(GDBusConnection* bus, pid_t pid) {
  std::vector<ObjectReference> found;
  for (const ObjectReference& application :
       childrenOf(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    // The registry lists applications by bus name only, so the bus daemon is asked which process
    // owns each name. An application that left in the meantime gives no reply and is skipped.
    if (GVariant* owner =
            callBus(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", application.first.c_str()), "(u)")) {
      guint32 owning = 0;
      g_variant_get(owner, "(u)", &owning);
      if (static_cast<pid_t>(owning) == pid) found.push_back(application);
      g_variant_unref(owner);
    }
  }
  return found;
}

// Takes over the reply and releases it, so a callBus() result can be passed in directly; null
// becomes an empty text.
std::string stringOf(GVariant* reply) {
  if (reply == nullptr) return {};
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string result = text != nullptr ? text : "";
  g_variant_unref(reply);
  return result;
}

// Gathers what a node tells about itself over several calls. A call that fails leaves its field
// empty or at its default, so one unresponsive part does not lose the whole node.
AccessibleNode describe(GDBusConnection* bus, const ObjectReference& object) {
  const char* name = object.first.c_str();
  const char* path = object.second.c_str();
  AccessibleNode node;
  if (GVariant* reply = callBus(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The variant may hold another type, and g_variant_get_string() accepts strings only.
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      node.name = g_variant_get_string(value, nullptr);
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  node.role = stringOf(callBus(bus, name, path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, "(s)"));
  std::vector<std::string> interfaces;
  if (GVariant* reply =
          callBus(bus, name, path, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)")) {
    GVariantIter* iterator = nullptr;
    g_variant_get(reply, "(as)", &iterator);
    const gchar* interface = nullptr;
    while (g_variant_iter_next(iterator, "&s", &interface)) interfaces.emplace_back(interface);
    g_variant_iter_free(iterator);
    g_variant_unref(reply);
  }
  // Position and text are asked for only if the object offers the interface, which spares calls
  // bound to fail.
  auto implements = [&](const char* interface) {
    return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
  };
  if (implements("org.a11y.atspi.Component")) {
    // Screen coordinates.
    if (GVariant* reply = callBus(bus, name, path, "org.a11y.atspi.Component", "GetExtents",
                                  g_variant_new("(u)", 0u), "((iiii))")) {
      g_variant_get(reply, "((iiii))", &node.x, &node.y, &node.width, &node.height);
      g_variant_unref(reply);
    }
  }
  // The range 0 to -1 stands for the whole text.
  if (implements("org.a11y.atspi.Text"))
    node.text = stringOf(
        callBus(bus, name, path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)"));
  return node;
}

}  // namespace

bool X11TestDesktop::isAccessible(pid_t pid) const {
  GDBusConnection* bus = accessibilityBus(busAddress_);
  if (bus == nullptr) return false;
  const bool found = !applicationsOf(bus, pid).empty();
  g_object_unref(bus);
  return found;
}

// Counts the registrations of one process, which may be more than one; 0 also means that the
// accessibility bus was not reachable.
std::size_t X11TestDesktop::accessibleApplications(pid_t pid) const {
  GDBusConnection* bus = accessibilityBus(busAddress_);
  if (bus == nullptr) return 0;
  const std::size_t count = applicationsOf(bus, pid).size();
  g_object_unref(bus);
  return count;
}

std::vector<AccessibleNode> X11TestDesktop::accessibleNodes(pid_t pid, std::size_t limit) const {
  std::vector<AccessibleNode> nodes;
  GDBusConnection* bus = accessibilityBus(busAddress_);
  if (bus == nullptr) return nodes;
  // Breadth first from the process's applications, so the windows' own parts come before the depths.
  std::vector<ObjectReference> queue = applicationsOf(bus, pid);
  // An index is used because the queue grows during the loop, which would invalidate iterators.
  // The limit bounds the bus calls as well: with a limit of 3, one application with five children
  // yields the application and its first two children.
  for (std::size_t next = 0; next < queue.size() && nodes.size() < limit; ++next) {
    nodes.push_back(describe(bus, queue[next]));
    for (ObjectReference& child : childrenOf(bus, queue[next])) queue.push_back(std::move(child));
  }
  g_object_unref(bus);
  return nodes;
}

// Starts a secret service on the private bus and returns once its default collection exists, or
// gives the reason it does not.
std::expected<void, std::string> X11TestDesktop::startKeyring(const std::string& password) {
  if (!programExists("gnome-keyring-daemon"))
    return std::unexpected("missing Debian package gnome-keyring (gnome-keyring-daemon is not installed)");
  Spawned keyring = spawnProgram({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
                                  "--control-directory=" + (root_.path() / "run" / "keyring").string()},
                                 environment(), root_.path() / "programs.log", true, false);
  if (keyring.pid <= 0) return std::unexpected("gnome-keyring-daemon could not be started");
  // Recorded before the waiting below, so the daemon is ended with the desktop even when this
  // function reports an error.
  pids_.push_back(keyring.pid);
  // The password of the login collection; the end of its input ends it.
  [[maybe_unused]] const ssize_t written = write(keyring.input, password.data(), password.size());
  if (keyring.input >= 0) close(keyring.input);
  // Its output stays open until the desktop stops: a write into a closed pipe would end it.
  if (keyring.output >= 0) keptDescriptors_.push_back(keyring.output);
  GDBusConnection* session = connectToBus(busAddress_);
  if (session == nullptr) return std::unexpected("the desktop's session bus is gone");
  const bool ready = waitUntil([&] { return !defaultSecretCollection(session).empty(); }, kStepDeadline);
  g_object_unref(session);
  if (!ready) return std::unexpected("the keyring did not create its login collection in time");
  return {};
}

// Returns the test application once its window is active and it is visible over AT-SPI; otherwise
// an empty process, with the reason in applicationError_.
DesktopProcess X11TestDesktop::startTestApplication(const std::string& title,
                                                    std::chrono::milliseconds timeout) {
  const auto program = binaryDir() / "bin" / "glossweave_accessible_test_app";
  DesktopProcess process =
      start({program.string(), title}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb",
                                        "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=0"});
  applicationError_.clear();
  if (!process.isStarted()) {
    applicationError_ = program.string() + " could not be started";
    return {};
  }
  const pid_t pid = process.pid();
  // Both conditions are needed: a window can be active before its accessibility tree is
  // registered, and the other way round.
  if (!waitUntil([&] { return activeWindowProcess() == pid && isAccessible(pid); }, timeout)) {
    // Looks at the active window once more to tell which of the two conditions was missing when
    // the time ran out.
    applicationError_ = activeWindowProcess() != pid ? "its window did not become the active one"
                                                     : "it did not appear on the AT-SPI desktop";
    applicationError_ += " (log: " + (root_.path() / "programs.log").string() + ")";
    // Leaving without returning `process` destroys it, which also ends the application.
    return {};
  }
  return process;
}

std::string hexEncoded(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string result;
  // Going through unsigned char matters: a byte from 0x80 up could be negative as char and index
  // outside the digits. "Jo" becomes "4a6f".
  for (unsigned char c : text) {
    result += digits[c >> 4];
    result += digits[c & 15];
  }
  return result;
}

// Reads two digits per byte, so "4a6f" gives "Jo"; an odd last digit is ignored. std::stoi throws
// when a pair does not start with a number.
std::string hexDecoded(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    result += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return result;
}

// Makes bytes that a receiver can compute again from size and seed. With seed 5 they begin 5, 36,
// 67, and the ninth is 253 % 251 = 2; the sequence repeats after 251 bytes.
std::string testApplicationPattern(int size, int seed) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (int i = 0; i < size; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

// Mixes in each byte by exclusive or and then multiplies, so the order of bytes counts. The
// multiplication wraps at 64 bits, which is well defined for unsigned numbers, and empty input
// returns the starting value.
std::uint64_t testApplicationDigest(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace glossweave::testing
