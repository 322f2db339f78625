#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "connections/user_defaults.h"

namespace glossweave {

namespace {

std::string failure(const std::filesystem::path& path, const char* what) {
  return path.string() + ": " + what + " (" + std::strerror(errno) + ")";
}

}  // namespace

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(std::optional<std::filesystem::path> folder) {
  const std::filesystem::path place = folder.value_or(FileUserDefaults::standardFile().parent_path());
  std::error_code ignored;
  std::filesystem::create_directories(place.parent_path(), ignored);
  if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST)
    return SingleInstanceLock(-1, failure(place, "cannot create the settings folder"));
  // Every check and change goes through one open descriptor, so the folder cannot be swapped between them.
  const int directory = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return SingleInstanceLock(-1, failure(place, "cannot open the settings folder"));
  struct stat info {};
  if (::fstat(directory, &info) != 0) {
    std::string problem = failure(place, "cannot read the settings folder");
    ::close(directory);
    return SingleInstanceLock(-1, std::move(problem));
  }
  if (info.st_uid != ::getuid()) {
    ::close(directory);
    return SingleInstanceLock(-1, place.string() + ": the settings folder belongs to another user");
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(directory, 0700) != 0) {
    std::string problem = failure(place, "cannot make the settings folder private");
    ::close(directory);
    return SingleInstanceLock(-1, std::move(problem));
  }
  const int fd = ::openat(directory, "glossweave.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int openError = errno;
  ::close(directory);
  errno = openError;
  const std::filesystem::path file = place / "glossweave.lock";
  if (fd < 0) return SingleInstanceLock(-1, failure(file, "cannot open the lock file"));
  if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return SingleInstanceLock(-1, file.string() + ": the lock file is not this user's own file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    std::string problem = failure(file, "cannot lock");
    ::close(fd);
    if (held) return std::nullopt;
    return SingleInstanceLock(-1, std::move(problem));
  }
  return SingleInstanceLock(fd, {});
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace glossweave
