#pragma once

// The user defaults: small preferences kept under fixed keys (the provider configuration, the plan
// notice flag, the settings window's choices). The application keeps them in one JSON file that is read
// once at start and rewritten atomically after every change; tests use the in-memory store.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace glossweave {

// Values are JSON values under string keys. Main-thread use only: nothing here is locked.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The value under `key`, or nothing.
  virtual std::optional<json::Json> value(std::string_view key) const = 0;
  // Stores the value; returns whether it was kept (for the file: whether it reached the disk; a failed
  // write leaves the previous value in place).
  virtual bool setValue(std::string_view key, json::Json value) = 0;
  // Removes the key (nothing when absent); returns whether the removal was kept.
  virtual bool removeValue(std::string_view key) = 0;

  // Typed reads: nothing (or false) when the key is absent or holds another type.
  std::optional<std::string> string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<json::Json> dictionary(std::string_view key) const;
  bool contains(std::string_view key) const { return value(key).has_value(); }
};

// Keeps the values in memory only.
class InMemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<json::Json> value(std::string_view key) const override;
  bool setValue(std::string_view key, json::Json value) override;
  bool removeValue(std::string_view key) override;

  // Tests: the next writes fail (and change nothing) while this is set.
  void setFailsWrites(bool fails) { failsWrites_ = fails; }
  const std::map<std::string, json::Json, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, json::Json, std::less<>> values_;
  bool failsWrites_ = false;
};

// One JSON object in a file. The file is read once, at construction; every change rewrites the whole
// file atomically: a temporary file in the same folder is written and flushed to disk, renamed over the
// file, and the folder is flushed, so that a crash leaves either the old or the new file, never a mix.
// A file that cannot be read as a JSON object is not overwritten: it is kept beside the new one under
// "<name>.unreadable" (then ".unreadable.2", ".3"... so that no kept file is replaced) and the defaults
// start empty.
class FileUserDefaults final : public UserDefaults {
 public:
  explicit FileUserDefaults(std::filesystem::path file);

  // "$XDG_CONFIG_HOME/glossweave/defaults.json", or "~/.config/glossweave/defaults.json" when the
  // variable is unset, empty or not an absolute path.
  static std::filesystem::path standardFile();

  std::optional<json::Json> value(std::string_view key) const override;
  bool setValue(std::string_view key, json::Json value) override;
  bool removeValue(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }
  // Where an unreadable file found at construction was kept, if one was.
  const std::optional<std::filesystem::path>& keptUnreadableFile() const { return keptUnreadableFile_; }

 private:
  bool write(const json::Json& values) const;

  std::filesystem::path file_;
  json::Json values_ = json::Json::object();
  std::optional<std::filesystem::path> keptUnreadableFile_;
};

// Moves `file` to the first free name of "<file><suffix>", "<file><suffix>.2", ... without ever
// replacing an existing file; returns the new path, or nothing when it could not be moved.
std::optional<std::filesystem::path> moveAsideWithoutReplacing(const std::filesystem::path& file,
                                                               std::string_view suffix);

}  // namespace glossweave
