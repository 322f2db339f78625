#pragma once

#include "localization/language_resolver.h"
#include "localization/language_snapshot.h"
#include "localization/localization_directory_index.h"
#include "localization/localized_format.h"
#include "localization/strings_file.h"
#include "localization/table_key.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace glossweave {

// The resolved interface language and the string tables read so far. Callable from any thread: one
// lock guards the snapshot and the table cache, and it is never held while a file is read or a
// language resolved. The cache keeps only tables of the current language and of English.
class LocalizationStorage {
 public:
  // Opens a bundle folder: reads its manifest and indexes its language folders, then resolves the
  // interface language from `preferredLanguages`. A broken bundle (manifest or folders) stops the
  // process with a message on the standard error: it ships with the build, so nothing a user does
  // can cause it.
  LocalizationStorage(const std::filesystem::path& bundle, std::span<const std::string> preferredLanguages);
  LocalizationStorage(LanguageResolver resolver, LocalizationDirectoryIndex directories,
                      std::span<const std::string> preferredLanguages);

  LocalizationStorage(const LocalizationStorage&) = delete;
  LocalizationStorage& operator=(const LocalizationStorage&) = delete;

  // The key's text in the current language, else in English, else the key itself. Without arguments
  // the text is returned unchanged; with arguments it is filled as a format in the snapshot's locale.
  // The whole lookup uses the snapshot taken when it starts.
  std::string string(std::string_view key, std::string_view table, std::span<const FormatArgument> arguments);

  // One language's table, from the cache or read from its file. A missing folder or file, or a file
  // that does not parse, gives an empty table.
  std::shared_ptr<const StringTable> strings(std::string_view language, std::string_view table);

  // Resolves the interface language again and drops cached tables of every other language but English.
  void configure(std::optional<std::string_view> language, std::span<const std::string> preferredLanguages);

  LanguageSnapshot snapshot() const;
  const LanguageResolver& resolver() const { return resolver_; }

  // The tables held in the cache right now, in no particular order.
  std::vector<TableKey> cachedTables() const;

  // Indexes the language folders of a bundle; a broken bundle stops the process as above.
  static LocalizationDirectoryIndex openDirectories(const std::filesystem::path& bundle);

 private:
  static constexpr std::string_view kFallbackLanguage = "en";

  std::shared_ptr<const LanguageSnapshot> currentSnapshot() const;
  std::shared_ptr<const StringTable> readTable(std::string_view language, std::string_view table) const;

  const LanguageResolver resolver_;
  const LocalizationDirectoryIndex directories_;
  mutable std::mutex mutex_;
  // Replaced as a whole, never changed in place, so a lookup holds on to it without the lock.
  std::shared_ptr<const LanguageSnapshot> snapshot_;                         // guarded by mutex_
  std::unordered_map<TableKey, std::shared_ptr<const StringTable>> tables_;  // guarded by mutex_
};

}  // namespace glossweave
