#pragma once

// One Glossweave per user: the first process holds an exclusive lock on a file in the user's runtime
// folder ($XDG_RUNTIME_DIR, private to the user), and a second start finds it taken and exits
// quietly. The lock goes with the process, however it ends.

#include <filesystem>
#include <optional>
#include <utility>

namespace glossweave {

class SingleInstanceLock {
 public:
  // Takes the lock; nothing when another process holds it. A lock file that cannot be opened gives
  // a lock that guards nothing (the program still starts). `folder` defaults to $XDG_RUNTIME_DIR,
  // else a folder private to the user under the temporary folder.
  static std::optional<SingleInstanceLock> acquire(
      std::optional<std::filesystem::path> folder = std::nullopt);
  SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
  ~SingleInstanceLock();

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace glossweave
