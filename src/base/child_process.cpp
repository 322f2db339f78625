/*
 * Launches a program with posix_spawn and leaves a detached thread to collect its exit status. A
 * failure to set up or spawn returns to the caller as text, before that thread exists. Later
 * events reach the caller only through onExit, which runs on the waiting thread.
 */
#include "base/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace glossweave {

std::expected<void, std::string> spawnDetached(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               std::function<void(int waitStatus)> onExit) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // The spawn calls find the end of argv by this null entry; the pointers before it borrow the
  // caller's strings, which outlive the call.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int status = posix_spawn_file_actions_init(&actions); status != 0) {
    return std::unexpected(std::string("cannot start ") + program + ": " + std::strerror(status));
  }
  int status = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  if (status == 0) {
    status = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0)
    return std::unexpected(std::string("cannot start ") + program + ": " + std::strerror(status));
  // The child may live as long as what it starts (a browser); reap it without waiting for it here.
  std::thread([pid, onExit = std::move(onExit)] {
    int childStatus = 0;
    int reaped = 0;
    // A signal can interrupt waitpid before the child ends; without the retry the child would stay
    // a zombie and onExit would not run.
    while ((reaped = waitpid(pid, &childStatus, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == pid && onExit) onExit(childStatus);
  }).detach();
  return {};
}

}  // namespace glossweave
