#pragma once

// One Glossweave per settings folder: the first process holds an exclusive lock on a file in the
// folder its settings live in ($XDG_CONFIG_HOME/glossweave), so two programs never share one settings
// file, whatever else differs between them (a runtime folder, a display). A second start finds the lock
// taken and exits quietly. The lock goes with the process, however it ends.
//
// The folder must be the user's own and private (mode 0700): a folder of another user could hold a
// lock file that keeps the program from ever starting. A folder of this user that others may read or
// enter is made private; a folder of another user is not trusted, and the program then runs without
// the guard and says why.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace glossweave {

class SingleInstanceLock {
 public:
  // Takes the lock in `folder` (created private when missing); nothing when another process holds it.
  // A folder or lock file that cannot be used gives a lock that guards nothing, with `problem()`
  // saying why (the program still starts). `folder` defaults to the settings folder.
  static std::optional<SingleInstanceLock> acquire(
      std::optional<std::filesystem::path> folder = std::nullopt);
  SingleInstanceLock(SingleInstanceLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), problem_(std::move(other.problem_)) {}
  SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
  ~SingleInstanceLock();

  bool guards() const { return fd_ >= 0; }
  // Why the lock guards nothing; empty when it guards.
  const std::string& problem() const { return problem_; }

 private:
  SingleInstanceLock(int fd, std::string problem) : fd_(fd), problem_(std::move(problem)) {}
  int fd_ = -1;
  std::string problem_;
};

}  // namespace glossweave
