#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace glossweave {

namespace {

std::filesystem::path defaultFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  // A folder only this user can write, so no one else can hold or replace the lock file.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("glossweave-" + std::to_string(getuid()));
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

}  // namespace

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(std::optional<std::filesystem::path> folder) {
  const std::filesystem::path file = folder.value_or(defaultFolder()) / "glossweave.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock file that cannot be used must not keep the program from starting: it runs unguarded.
  if (fd < 0) return SingleInstanceLock(-1);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != getuid()) {
    ::close(fd);
    return SingleInstanceLock(-1);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return std::nullopt;
    return SingleInstanceLock(-1);
  }
  return SingleInstanceLock(fd);
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace glossweave
