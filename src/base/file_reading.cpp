/*
 * Collects a file's bytes through repeated reads, dropping the partial contents on failure.
 */
#include "base/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace glossweave {

std::optional<std::string> readFileContents(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      // A signal arrived before any byte was read, so retrying loses nothing.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // A short read fills only the first `count` bytes.
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return contents;
}

}  // namespace glossweave
