#include "support/headless_browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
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

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that the browser's helper processes go with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int status = posix_spawn(&pid_, kExecutable, &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start the browser: ") + std::strerror(status));
  }
}

void HeadlessBrowser::close() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int childStatus = 0;
  while (::waitpid(pid_, &childStatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace glossweave::testing
