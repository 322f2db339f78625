#include "connections/user_defaults.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "base/user_folders.h"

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

void InMemoryUserDefaults::setProblems(std::vector<UserDefaultsProblem> problems) {
  problems_ = std::move(problems);
  notifyProblemsChanged();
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

// 0, or the errno of the failed write.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

bool syncFolder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::fsync(fd.get()) == 0;
}

// The file a write to `file` must replace: `file` itself, or the end of the chain of symbolic links
// it starts (relative links resolved against their own folder).
fs::path writeTarget(const fs::path& file) {
  fs::path target = file;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(target, error))) return target;
    fs::path next = fs::read_symlink(target, error);
    if (error) return target;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

// Writes the bytes over `file` atomically (see the class comment); 0 or the errno of the step that
// failed.
int writeAtomically(const fs::path& file, std::string_view bytes) {
  const fs::path target = writeTarget(file);
  const fs::path folder = target.parent_path();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder, error);
    if (error) return error.value();
    fs::permissions(folder, fs::perms::owner_all, error);
  }
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno;
  const fs::path temporary(name.data());
  // A replaced file keeps its permissions (a dotfile manager tracks them).
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    (void)::fchmod(fd.get(), existing.st_mode & 07777);
  int failure = writeAll(fd.get(), bytes);
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
  if (!fd.close() && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename is durable only once the folder's entry is on disk. The new file is in place either way.
  syncFolder(folder);
  return 0;
}

// Whether the value can be written so that the reader takes it back: every string and key valid
// UTF-8, nesting at most `depthLeft` deep. Iterative, so no value can exhaust the call stack.
bool isWritable(const json::Json& value, int depthLeft) {
  std::vector<std::pair<const json::Json*, int>> pending{{&value, depthLeft}};
  while (!pending.empty()) {
    auto [node, left] = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      if (!unicode::isValidUtf8(node->get_ref<const std::string&>())) return false;
    } else if (node->is_structured()) {
      if (left <= 0) return false;
      if (node->is_object()) {
        for (const auto& [key, element] : node->items()) {
          if (!unicode::isValidUtf8(key)) return false;
          pending.emplace_back(&element, left - 1);
        }
      } else {
        for (const auto& element : *node) pending.emplace_back(&element, left - 1);
      }
    }
  }
  return true;
}

std::string memberBytes(std::string_view key, const json::Json& value) {
  return json::write(json::Json(std::string(key))) + ':' + json::write(value);
}

// What reading the file found.
struct ReadResult {
  enum class Outcome { missing, read, unusable, tooLarge, permissionDenied, failed } outcome;
  std::string bytes;
};

ReadResult readBounded(const fs::path& file) {
  using Outcome = ReadResult::Outcome;
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    const int error = errno;
    struct stat link {};
    // A link to nothing (or a loop of links) stands where the file should be: it is set aside.
    if ((error == ENOENT || error == ELOOP) && ::lstat(file.c_str(), &link) == 0)
      return {Outcome::unusable, {}};
    if (error == ENOENT) return {Outcome::missing, {}};
    if (error == EACCES || error == EPERM) return {Outcome::permissionDenied, {}};
    return {Outcome::failed, {}};
  }
  // Only a regular file is read: a pipe would block the start for ever, a directory or a device holds
  // no settings.
  if (!S_ISREG(status.st_mode)) return {Outcome::unusable, {}};
  if (static_cast<std::uintmax_t>(status.st_size) > FileUserDefaults::kMaximumFileSize)
    return {Outcome::tooLarge, {}};
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == EACCES || errno == EPERM) return {Outcome::permissionDenied, {}};
    return {Outcome::failed, {}};
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return {Outcome::failed, {}};
  if (!S_ISREG(opened.st_mode)) return {Outcome::unusable, {}};  // replaced since the stat
  // Read one byte past the bound, so a file that grew since the stat is still refused.
  constexpr std::size_t kLimit = FileUserDefaults::kMaximumFileSize + 1;
  std::string bytes(std::min(static_cast<std::size_t>(opened.st_size), kLimit - 1) + 1, '\0');
  std::size_t length = 0;
  while (length < kLimit) {
    if (length == bytes.size()) bytes.resize(std::min(kLimit, bytes.size() * 2));
    ssize_t got = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {Outcome::failed, {}};
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > FileUserDefaults::kMaximumFileSize) return {Outcome::tooLarge, {}};
  bytes.resize(length);
  return {Outcome::read, std::move(bytes)};
}

// The file's object, or nothing when the bytes are not a JSON object nested at most `maximumDepth`.
std::optional<json::Json> parseObject(std::string_view bytes, int maximumDepth) {
  json::Json parsed = json::parseText(bytes, maximumDepth);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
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

// Shared by the defaults and their writing thread, which may outlive them by kShutdownWait at most.
struct FileUserDefaults::Writer {
  fs::path file;
  std::mutex mutex;
  std::condition_variable changed;
  // The newest snapshot not yet taken by the thread, and the number of the newest snapshot made.
  std::optional<std::string> pending;
  std::uint64_t made = 0;
  // The number of the last snapshot whose write ended, and its errno (0: written).
  std::uint64_t ended = 0;
  int endedError = 0;
  bool stopping = false;
  // Posts the outcome check to the main executor; cleared when the defaults go.
  std::function<void()> report;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return pending.has_value() || stopping; });
      if (!pending) return;
      std::string bytes = std::move(*pending);
      pending.reset();
      const std::uint64_t number = made;
      lock.unlock();
      const int error = writeAtomically(file, bytes);
      lock.lock();
      ended = number;
      endedError = error;
      changed.notify_all();
      if (report) report();
    }
  }
};

FileUserDefaults::FileUserDefaults(fs::path file, Executor* reports)
    : file_(std::move(file)), writer_(std::make_shared<Writer>()) {
  if (reports) reports_ = reports->ref();
  writer_->file = file_;
  load();
}

FileUserDefaults::~FileUserDefaults() {
  std::unique_lock lock(writer_->mutex);
  writer_->report = nullptr;
  writer_->stopping = true;
  writer_->changed.notify_all();
  const bool ended = writer_->changed.wait_for(
      lock, kShutdownWait, [this] { return !writer_->pending && writer_->ended == writer_->made; });
  lock.unlock();
  if (!writer_->thread.joinable()) return;
  // A write stuck in the file system beyond the wait is left to finish on its own; its thread holds
  // the shared state, never these defaults.
  if (ended)
    writer_->thread.join();
  else
    writer_->thread.detach();
}

void FileUserDefaults::load() {
  using Outcome = ReadResult::Outcome;
  using Kind = UserDefaultsProblem::Kind;
  ReadResult read = readBounded(file_);
  std::optional<json::Json> parsed;
  switch (read.outcome) {
    case Outcome::missing:
      return;
    case Outcome::read:
      parsed = parseObject(read.bytes, kMaximumDepth);
      break;
    case Outcome::permissionDenied:
    case Outcome::failed:
      writable_ = false;
      startProblem_ = UserDefaultsProblem{
          read.outcome == Outcome::permissionDenied ? Kind::permissionDenied : Kind::unreadableLeftInPlace,
          file_, std::nullopt, 0};
      return;
    case Outcome::unusable:
    case Outcome::tooLarge:
      break;
  }
  if (parsed) {
    for (auto& [key, value] : parsed->items()) {
      std::string member = memberBytes(key, value);
      fileSize_ += member.size() + (entries_.empty() ? 0 : 1);
      entries_.emplace(key, Entry{std::move(value), std::move(member)});
    }
    return;
  }
  // The user's values must never be lost to a bad byte: keep the file for recovery and start empty.
  keptUnreadableFile_ = moveAsideWithoutReplacing(file_, ".unreadable");
  if (!keptUnreadableFile_) {
    // Writing now would replace the only copy.
    writable_ = false;
    startProblem_ = UserDefaultsProblem{Kind::unreadableLeftInPlace, file_, std::nullopt, 0};
    return;
  }
  startProblem_ = UserDefaultsProblem{
      read.outcome == Outcome::tooLarge ? Kind::tooLargeKeptAside : Kind::unreadableKeptAside, file_,
      keptUnreadableFile_, 0};
}

fs::path FileUserDefaults::standardFile() {
  return userConfigFolder() / "glossweave" / "defaults.json";
}

std::optional<json::Json> FileUserDefaults::value(std::string_view key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.value;
}

bool FileUserDefaults::setValue(std::string_view key, json::Json value) {
  // The writer refuses what the reader would refuse, so one bad value never costs the whole file.
  if (!unicode::isValidUtf8(key) || !isWritable(value, kMaximumDepth - 1)) return false;
  return replaceEntry(key, std::move(value));
}

bool FileUserDefaults::removeValue(std::string_view key) {
  if (entries_.find(key) == entries_.end()) return true;
  return replaceEntry(key, std::nullopt);
}

bool FileUserDefaults::replaceEntry(std::string_view key, std::optional<json::Json> value) {
  auto found = entries_.find(key);
  std::size_t size = fileSize_;
  if (found != entries_.end()) size -= found->second.member.size() + (entries_.size() > 1 ? 1 : 0);
  std::string member;
  if (value) {
    member = memberBytes(key, *value);
    const std::size_t remaining = entries_.size() - (found != entries_.end() ? 1 : 0);
    size += member.size() + (remaining > 0 ? 1 : 0);
  }
  // The size is that of the bytes written, as the reader counts them. A removal is refused too when
  // the file would still be over the bound: the values read are written back in this writer's own
  // escaping ("/" as "\/"), which may take more bytes than the file they were read from, and a file
  // over the bound would be set aside whole at the next start.
  if (size > kMaximumFileSize) return false;
  if (found != entries_.end()) entries_.erase(found);
  if (value) entries_.emplace(std::string(key), Entry{std::move(*value), std::move(member)});
  fileSize_ = size;
  scheduleWrite();
  return true;
}

void FileUserDefaults::scheduleWrite() {
  if (!writable_) return;
  // Joining the members costs a copy of at most kMaximumFileSize bytes: no value is encoded again.
  std::string bytes;
  bytes.reserve(fileSize_);
  bytes += '{';
  for (const auto& [key, entry] : entries_) {
    if (bytes.size() > 1) bytes += ',';
    bytes += entry.member;
  }
  bytes += '}';
  std::lock_guard lock(writer_->mutex);
  writer_->pending = std::move(bytes);
  ++writer_->made;
  if (!writer_->report && reports_) {
    writer_->report = [reports = reports_, check = guard_.wrap([this] { takeWriteOutcome(); })] {
      reports.post(check);
    };
  }
  if (!writer_->thread.joinable()) writer_->thread = std::thread([writer = writer_] { writer->run(); });
  writer_->changed.notify_all();
}

void FileUserDefaults::takeWriteOutcome() {
  std::optional<UserDefaultsProblem> outcome;
  {
    std::lock_guard lock(writer_->mutex);
    if (writer_->ended == 0) return;
    if (writer_->endedError != 0)
      outcome = UserDefaultsProblem{UserDefaultsProblem::Kind::writeFailed, file_, std::nullopt,
                                    writer_->endedError};
  }
  if (outcome == writeProblem_) return;
  writeProblem_ = std::move(outcome);
  notifyProblemsChanged();
}

bool FileUserDefaults::flush(Duration limit) {
  bool ended = true;
  {
    std::unique_lock lock(writer_->mutex);
    ended = writer_->changed.wait_for(
        lock, limit, [this] { return !writer_->pending && writer_->ended == writer_->made; });
  }
  takeWriteOutcome();
  return ended;
}

std::vector<UserDefaultsProblem> FileUserDefaults::problems() const {
  std::vector<UserDefaultsProblem> result;
  if (startProblem_) result.push_back(*startProblem_);
  if (writeProblem_) result.push_back(*writeProblem_);
  return result;
}

}  // namespace glossweave
