#include "auth/browser_opener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/url.h"

extern char** environ;

namespace glossweave {

bool isOpenableBrowserURL(std::string_view url) {
  const auto parts = parseURL(url);
  // parseURL already refuses spaces and control characters.
  return parts && parts->scheme == "https" && url.starts_with("https://") && !parts->host.empty() &&
         !parts->user && !parts->password;
}

XdgURLOpener::XdgURLOpener(std::string program) : program_(std::move(program)) {}

void XdgURLOpener::open(const std::string& url) {
  if (!isOpenableBrowserURL(url)) throw BrowserOpenError("refused address");
  std::vector<char*> argv{program_.data(), const_cast<char*>(url.c_str()), nullptr};

  // The opener may live as long as the browser it starts, so it gets standard input, output and
  // error and nothing else: a descriptor of ours it kept (the callback server's listening socket, a
  // connection, a pipe opened by a library without close-on-exec) would outlive us in the browser.
  posix_spawn_file_actions_t actions;
  if (const int status = posix_spawn_file_actions_init(&actions); status != 0) {
    throw BrowserOpenError(std::string("cannot start the opener: ") + std::strerror(status));
  }
  int status = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  if (status == 0) {
    status = program_.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) throw BrowserOpenError(std::string("cannot start the opener: ") + std::strerror(status));
  // The opener may live as long as the browser it started; reap it without waiting for it here.
  std::thread([pid] {
    int childStatus = 0;
    while (waitpid(pid, &childStatus, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

namespace {
// A free coroutine, so that its frame owns what it uses (a capturing lambda's state would not be).
Task<void> openWith(std::shared_ptr<URLOpening> opener, std::string url) {
  opener->open(url);
  co_return;
}
}  // namespace

OpenURLFunction makeOpenURLFunction(std::shared_ptr<URLOpening> opener) {
  return [opener = std::move(opener)](std::string url) { return openWith(opener, std::move(url)); };
}

}  // namespace glossweave
