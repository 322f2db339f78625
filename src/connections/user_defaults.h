#pragma once

// The user defaults: small preferences kept under fixed keys (the provider configuration, the plan
// notice flag, the settings window's choices). The application keeps them in one JSON file that is read
// once at start and rewritten atomically after every change; tests use the in-memory store.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/json.h"
#include "base/observable.h"
#include "base/weak_guard.h"

namespace glossweave {

// Something the user must be told about the place the defaults are kept: that the values found there
// could not be used, or that a change could not be stored.
struct UserDefaultsProblem {
  enum class Kind {
    // The file could not be read as settings (not JSON, not an object, nested too deeply, not a
    // regular file, a link to nothing); it was moved to `keptFile` and the defaults started empty.
    unreadableKeptAside,
    // The file was larger than any real one can be; moved to `keptFile`, the defaults started empty.
    tooLargeKeptAside,
    // The file exists but this user may not open it. It is left as it is and nothing is written over
    // it; the defaults live in memory for this run.
    permissionDenied,
    // The file could not be read for another reason (an I/O error, or it could not be moved aside).
    // Left as it is and never written over; the defaults live in memory for this run.
    unreadableLeftInPlace,
    // The latest change could not be written (`error` is the errno, ENOSPC for a full disk). The value
    // is used in memory and the whole file is written again at the next change.
    writeFailed,
  };
  Kind kind = Kind::writeFailed;
  std::filesystem::path file;
  std::optional<std::filesystem::path> keptFile;
  int error = 0;

  bool operator==(const UserDefaultsProblem&) const = default;
};

// Values are JSON values under string keys. Main-thread use only: nothing here is locked.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The value under `key`, or nothing.
  virtual std::optional<json::Json> value(std::string_view key) const = 0;
  // Stores the value; returns whether it was kept. A value the store cannot keep (for the file: text
  // that is not valid UTF-8, nesting or a size its reader would refuse) is refused and the previous
  // value stays. Whether a kept value reached the disk is reported through problems().
  virtual bool setValue(std::string_view key, json::Json value) = 0;
  // Removes the key (nothing when absent); returns whether the removal was kept.
  virtual bool removeValue(std::string_view key) = 0;

  // What the user must be told now about where the values are kept (nothing for memory). Observers
  // registered with observeProblems() are told on the main executor when this changes.
  virtual std::vector<UserDefaultsProblem> problems() const { return {}; }
  Subscription observeProblems(std::function<void()> observer) {
    return problemObservers_.observe(std::move(observer));
  }

  // Typed reads: nothing (or false) when the key is absent or holds another type.
  std::optional<std::string> string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<json::Json> dictionary(std::string_view key) const;
  bool contains(std::string_view key) const { return value(key).has_value(); }

 protected:
  void notifyProblemsChanged() { problemObservers_.notify(); }

 private:
  ObserverList problemObservers_;
};

// Keeps the values in memory only.
class InMemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<json::Json> value(std::string_view key) const override;
  bool setValue(std::string_view key, json::Json value) override;
  bool removeValue(std::string_view key) override;
  std::vector<UserDefaultsProblem> problems() const override { return problems_; }

  // Tests: the next writes fail (and change nothing) while this is set.
  void setFailsWrites(bool fails) { failsWrites_ = fails; }
  // Tests: what problems() reports; observers are told.
  void setProblems(std::vector<UserDefaultsProblem> problems);
  const std::map<std::string, json::Json, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, json::Json, std::less<>> values_;
  std::vector<UserDefaultsProblem> problems_;
  bool failsWrites_ = false;
};

// One JSON object in a file.
//
// Reading, once, at construction (bounded, so it may run on the main thread): only a regular file of
// at most kMaximumFileSize bytes, nested at most kMaximumDepth deep, is read; a link is followed. A file
// that cannot be read as a JSON object is moved aside to "<name>.unreadable" (then ".unreadable.2",
// ".3"... so that no kept file is replaced) and the defaults start empty. A file that exists but cannot
// be opened (no permission, an I/O error) is left exactly as it is: the defaults live in memory and
// nothing is ever written over it. Either way problems() says so.
//
// Writing: every change updates the values in memory at once and hands a snapshot of the whole file to
// a writing thread of its own, so the main thread never waits for the disk. Snapshots are written in
// the order made; one made while an earlier is still waiting replaces it. Each is written atomically: a
// temporary file in the same folder is written and flushed, renamed over the file, and the folder is
// flushed, so a crash leaves the old or the new file, never a mix. When the file is a symbolic link
// (a dotfile manager's), the write goes through it: the temporary file is made beside the link's
// target and renamed over the target, so the link stays. A write that fails is reported through
// problems() and the next change writes the whole file again.
class FileUserDefaults final : public UserDefaults {
 public:
  // Far above any real file (a few kilobytes); a larger one is refused as unreadable.
  static constexpr std::size_t kMaximumFileSize = 1024 * 1024;
  static constexpr int kMaximumDepth = 64;

  // `reports`, when given, is the main executor: write outcomes reach problems() and its observers
  // there. Without it they arrive at flush().
  explicit FileUserDefaults(std::filesystem::path file, Executor* reports = nullptr);
  // Waits (at most kShutdownWait) until the last change is written.
  ~FileUserDefaults() override;
  FileUserDefaults(const FileUserDefaults&) = delete;
  FileUserDefaults& operator=(const FileUserDefaults&) = delete;

  static constexpr Duration kShutdownWait = std::chrono::seconds(10);

  // "$XDG_CONFIG_HOME/glossweave/defaults.json", or "~/.config/glossweave/defaults.json" when the
  // variable is unset, empty or not an absolute path.
  static std::filesystem::path standardFile();

  std::optional<json::Json> value(std::string_view key) const override;
  bool setValue(std::string_view key, json::Json value) override;
  bool removeValue(std::string_view key) override;
  std::vector<UserDefaultsProblem> problems() const override;

  // Waits until every change made so far has been written or has failed, at most `limit`; then takes
  // the outcome into problems(). Returns whether the writes ended in time.
  bool flush(Duration limit = std::chrono::seconds(10));

  const std::filesystem::path& file() const { return file_; }
  // Where an unreadable file found at construction was kept, if one was.
  const std::optional<std::filesystem::path>& keptUnreadableFile() const { return keptUnreadableFile_; }

 private:
  struct Writer;
  // One member of the file: the value and its bytes as written ("key":value).
  struct Entry {
    json::Json value;
    std::string member;
  };

  void load();
  bool replaceEntry(std::string_view key, std::optional<json::Json> value);
  void scheduleWrite();
  void takeWriteOutcome();

  std::filesystem::path file_;
  std::map<std::string, Entry, std::less<>> entries_;
  // The size of the file the entries make.
  std::size_t fileSize_ = 2;
  // False when the file found at start is left as it is.
  bool writable_ = true;
  std::optional<UserDefaultsProblem> startProblem_;
  std::optional<UserDefaultsProblem> writeProblem_;
  std::optional<std::filesystem::path> keptUnreadableFile_;
  std::shared_ptr<Writer> writer_;
  ExecutorRef reports_;
  WeakGuard guard_;
};

// Moves `file` to the first free name of "<file><suffix>", "<file><suffix>.2", ... without ever
// replacing an existing file; returns the new path, or nothing when it could not be moved.
std::optional<std::filesystem::path> moveAsideWithoutReplacing(const std::filesystem::path& file,
                                                               std::string_view suffix);

}  // namespace glossweave
