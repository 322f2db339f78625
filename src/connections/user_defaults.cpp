#include "connections/user_defaults.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace glossweave {

namespace fs = std::filesystem;

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_string()) return std::nullopt;
  return stored->get<std::string>();
}

bool UserDefaults::boolean(std::string_view key) const {
  auto stored = value(key);
  return stored && stored->is_boolean() && stored->get<bool>();
}

std::optional<json::Json> UserDefaults::dictionary(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_object()) return std::nullopt;
  return stored;
}

// --- in memory ---

std::optional<json::Json> InMemoryUserDefaults::value(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool InMemoryUserDefaults::setValue(std::string_view key, json::Json value) {
  if (failsWrites_) return false;
  values_.insert_or_assign(std::string(key), std::move(value));
  return true;
}

bool InMemoryUserDefaults::removeValue(std::string_view key) {
  if (failsWrites_) return false;
  auto found = values_.find(key);
  if (found != values_.end()) values_.erase(found);
  return true;
}

// --- file ---

namespace {

// A file descriptor closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a failed close may mean lost data).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool syncFolder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::fsync(fd.get()) == 0;
}

// Reads the whole file; nothing when it does not exist. Throws std::runtime_error when it exists but
// cannot be read.
std::optional<std::string> readFile(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) {
    if (error && error != std::errc::no_such_file_or_directory) throw std::runtime_error("unreadable");
    return std::nullopt;
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw std::runtime_error("unreadable");
  std::ostringstream contents;
  contents << stream.rdbuf();
  if (stream.bad()) throw std::runtime_error("unreadable");
  return std::move(contents).str();
}

}  // namespace

std::optional<fs::path> moveAsideWithoutReplacing(const fs::path& file, std::string_view suffix) {
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    fs::path target = file;
    target += std::string(suffix);
    if (attempt > 1) target += "." + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      syncFolder(file.parent_path());
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without the no-replace rename: a hard link fails when the target exists.
    if (::link(file.c_str(), target.c_str()) == 0) {
      ::unlink(file.c_str());
      syncFolder(file.parent_path());
      return target;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

FileUserDefaults::FileUserDefaults(fs::path file) : file_(std::move(file)) {
  std::optional<std::string> contents;
  bool unreadable = false;
  try {
    contents = readFile(file_);
  } catch (const std::runtime_error&) {
    unreadable = true;
  }
  if (contents) {
    auto parsed = json::Json::parse(*contents, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object())
      values_ = std::move(parsed);
    else
      unreadable = true;
  }
  // The user's values must never be lost to a bad byte: keep the file for recovery and start empty.
  if (unreadable) keptUnreadableFile_ = moveAsideWithoutReplacing(file_, ".unreadable");
}

fs::path FileUserDefaults::standardFile() {
  fs::path base;
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  if (configHome && *configHome && fs::path(configHome).is_absolute()) {
    base = configHome;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/") / ".config";
  }
  return base / "glossweave" / "defaults.json";
}

std::optional<json::Json> FileUserDefaults::value(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return *found;
}

bool FileUserDefaults::setValue(std::string_view key, json::Json value) {
  json::Json next = values_;
  next[std::string(key)] = std::move(value);
  if (!write(next)) return false;
  values_ = std::move(next);
  return true;
}

bool FileUserDefaults::removeValue(std::string_view key) {
  if (values_.find(key) == values_.end()) return true;
  json::Json next = values_;
  next.erase(std::string(key));
  if (!write(next)) return false;
  values_ = std::move(next);
  return true;
}

bool FileUserDefaults::write(const json::Json& values) const {
  const fs::path folder = file_.parent_path();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder, error);
    if (error) return false;
    fs::permissions(folder, fs::perms::owner_all, error);
  }
  std::string pattern = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  const fs::path temporary(name.data());
  const std::string bytes = json::write(values);
  bool written = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  written = fd.close() && written;
  if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename is durable only once the folder's entry is on disk. The new file is in place either way.
  syncFolder(folder);
  return true;
}

}  // namespace glossweave
