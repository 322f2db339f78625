#include "support/process_descriptors.h"

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace glossweave::testing {

std::map<int, std::string> openDescriptors(pid_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::map<int, std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code unreadable;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
    // A descriptor closed meanwhile, or the listing's own.
    if (unreadable || target == folder) continue;
    found.emplace(std::stoi(entry.path().filename().string()), target.string());
  }
  return found;
}

std::string processState(pid_t pid) {
  std::string line;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? std::string() : line.substr(close + 2, 1);
}

ResumedAtEnd::~ResumedAtEnd() {
  ::kill(pid, SIGCONT);
}

std::map<int, std::string> inheritedDescriptors(pid_t pid) {
  const auto loading = [pid] {
    for (const auto& [fd, target] : openDescriptors(pid))
      if (fd > 2 && target.find(".so") != std::string::npos) return true;
    return false;
  };
  // Asleep: the program has started and waits. While it starts it may hold files of its own for a
  // moment (the C library reads the locale's aliases, for one), which it did not inherit.
  waitUntil([&] { return processState(pid) == "S" && !loading(); }, std::chrono::milliseconds(5'000));
  return openDescriptors(pid);
}

bool isCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool processGroupRuns(pid_t group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
    if (file == nullptr) continue;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) continue;
    // pid (comm) state ppid pgrp ...: the command may hold spaces and parentheses, so read after
    // its last ')'.
    const char* afterName = std::strrchr(line, ')');
    if (afterName == nullptr) continue;
    char state = 0;
    int parent = 0;
    int processGroup = 0;
    if (std::sscanf(afterName + 1, " %c %d %d", &state, &parent, &processGroup) != 3) continue;
    if (processGroup == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace glossweave::testing
