#include "support/headless_browser.h"

#include "support/process_descriptors.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace glossweave::testing {

bool HeadlessBrowser::available() {
  return ::access(kExecutable, X_OK) == 0;
}

std::string HeadlessBrowser::unavailableReason() {
  return std::string("headless Chromium is not installed at ") + kExecutable;
}

HeadlessBrowser::HeadlessBrowser() = default;

HeadlessBrowser::~HeadlessBrowser() {
  close();
}

void HeadlessBrowser::open(const std::string& url) {
  if (pid_ > 0) throw std::runtime_error("the browser is already open");
  std::vector<std::string> arguments{kExecutable,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--ignore-certificate-errors",
                                     "--user-data-dir=" + profile_.path().string(),
                                     url};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Chromium keeps folders of its own (shared memory, crash handling) in the temporary folder and
  // leaves them behind when killed: point it at one inside the profile, which goes with the profile.
  const std::filesystem::path scratch = profile_.path() / "tmp";
  std::filesystem::create_directories(scratch);
  std::vector<std::string> environment{"TMPDIR=" + scratch.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  startWatchdog();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that the browser's helper processes go with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int status = posix_spawn(&pid_, kExecutable, &files, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) {
    pid_ = -1;
    stopWatchdog();
    throw std::runtime_error(std::string("cannot start the browser: ") + std::strerror(status));
  }
  // The watchdog learns the group to kill; a test process that dies before this line has no browser.
  const std::string group = std::to_string(pid_) + "\n";
  [[maybe_unused]] const auto written = ::write(watchdogInput_, group.data(), group.size());
}

// The watchdog is a shell in a session of its own (so that a signal to the test's process group
// spares it) holding the read end of a pipe whose only writer is this process. When this process
// ends, however it ends, the pipe closes: the watchdog kills the browser's group and removes the
// profile folder, which no destructor of a killed process would.
void HeadlessBrowser::startWatchdog() {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot start the browser's watchdog: ") + std::strerror(errno));
  // The processes killed may still write for a moment (and make the folder anew): the folder is removed
  // until it stays gone, for a few seconds at most.
  static constexpr const char* kScript =
      "trap '' HUP INT TERM; read -r group; while read -r _; do :; done; "
      "if [ -n \"$group\" ]; then kill -9 \"-$group\" 2>/dev/null; fi; "
      "i=0; while [ $i -lt 50 ]; do rm -rf -- \"$0\"; sleep 0.1; [ -e \"$0\" ] || break; i=$((i+1)); done";
  std::string shell = "/bin/sh", option = "-c", script = kScript, profile = profile_.path().string();
  char* argv[] = {shell.data(), option.data(), script.data(), profile.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int status = posix_spawn(&watchdog_, "/bin/sh", &files, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe[0]);
  if (status != 0) {
    ::close(pipe[1]);
    watchdog_ = -1;
    throw std::runtime_error(std::string("cannot start the browser's watchdog: ") + std::strerror(status));
  }
  watchdogInput_ = pipe[1];
}

// Closing the pipe lets the watchdog do its work now; it is waited for, so that the profile is gone
// when this returns.
void HeadlessBrowser::stopWatchdog() {
  if (watchdogInput_ >= 0) ::close(std::exchange(watchdogInput_, -1));
  if (watchdog_ > 0) {
    while (::waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watchdog_ = -1;
  }
}

void HeadlessBrowser::close() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int childStatus = 0;
  while (::waitpid(pid_, &childStatus, 0) < 0 && errno == EINTR) {
  }
  // The browser's helpers are not our children: wait (boundedly) until the whole group is gone, so
  // that none of them writes into the profile while it is removed.
  waitUntil([this] { return !processGroupRuns(pid_); }, std::chrono::seconds(5));
  pid_ = -1;
  stopWatchdog();
}

}  // namespace glossweave::testing
