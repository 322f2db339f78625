/*
 * Looks texts up through a cache of parsed string tables that is shared by all threads. A lookup
 * takes the current snapshot, asks for that language's table and then for the English one, and
 * formats last. Snapshot and tables are immutable behind shared pointers, so the lock covers only
 * fetching or swapping pointers, and a lookup under way keeps its data alive while configure
 * replaces it.
 */
#include "localization/localization_storage.h"

#include "base/file_reading.h"
#include "localization/localization_resources.h"

#include <iterator>
#include <sstream>
#include <utility>

namespace glossweave {

namespace {

LanguageResolver openManifest(const std::filesystem::path& bundle) {
  try {
    return LanguageResolver::fromBundle(bundle);
  } catch (const std::exception& error) {
    LocalizationResources::stopWithBrokenBundle(bundle, error.what());
  }
}

}  // namespace

LocalizationDirectoryIndex LocalizationStorage::openDirectories(const std::filesystem::path& bundle) {
  try {
    return LocalizationDirectoryIndex::fromBundle(bundle);
  } catch (const std::exception& error) {
    LocalizationResources::stopWithBrokenBundle(bundle, error.what());
  }
}

// The manifest and the folders are opened as arguments of one call, so their order is not fixed,
// nor is which of two faults gets reported.
LocalizationStorage::LocalizationStorage(const std::filesystem::path& bundle,
                                         std::span<const std::string> preferredLanguages)
    : LocalizationStorage(openManifest(bundle), openDirectories(bundle), preferredLanguages) {}

// Resolving uses the member, as the parameter has been moved from. This relies on resolver_ being
// declared before snapshot_, since members are initialized in declaration order.
LocalizationStorage::LocalizationStorage(LanguageResolver resolver, LocalizationDirectoryIndex directories,
                                         std::span<const std::string> preferredLanguages)
    : resolver_(std::move(resolver)),
      directories_(std::move(directories)),
      snapshot_(
          std::make_shared<const LanguageSnapshot>(resolver_.snapshot(std::nullopt, preferredLanguages))) {}

std::string LocalizationStorage::string(std::string_view key, std::string_view table,
                                        std::span<const FormatArgument> arguments) {
  // The whole lookup uses the language and locale current when it starts.
  auto current = currentSnapshot();
  std::string text;
  auto own = strings(current->code, table);
  // Presence decides, not content: a key stored with an empty text counts as found and English is
  // not asked.
  if (auto found = own->find(key); found != own->end()) {
    text = found->second;
  } else {
    // If the current language is English itself, this misses again and the key is returned.
    auto english = strings(kFallbackLanguage, table);
    auto fallback = english->find(key);
    text = fallback != english->end() ? fallback->second : std::string(key);
  }
  if (arguments.empty()) return text;
  return formatLocalized(text, arguments, current->locale);
}

std::shared_ptr<const StringTable> LocalizationStorage::strings(std::string_view language,
                                                                std::string_view table) {
  TableKey key{std::string(language), std::string(table)};
  {
    std::lock_guard lock(mutex_);
    if (auto cached = tables_.find(key); cached != tables_.end()) return cached->second;
  }

  // Read without the lock, so a slow disk does not hold up other lookups. The price is that two
  // threads may read the same file, which the second search below settles.
  auto read = readTable(language, table);

  std::lock_guard lock(mutex_);
  // Another caller may have read the same table meanwhile; the first one cached wins.
  if (auto cached = tables_.find(key); cached != tables_.end()) return cached->second;
  // A table of a language that configure has just replaced is returned once but not kept.
  if (language == snapshot_->code || language == kFallbackLanguage) tables_.emplace(std::move(key), read);
  return read;
}

// Needs no lock, since it touches only the constant folder index and files. The result is never
// null: each failure gives the same shared empty table.
std::shared_ptr<const StringTable> LocalizationStorage::readTable(std::string_view language,
                                                                  std::string_view table) const {
  static const auto kEmpty = std::make_shared<const StringTable>();
  auto directory = directories_.directory(language);
  if (!directory) return kEmpty;
  std::optional<std::string> bytes = readFileContents(*directory / (std::string(table) + ".strings"));
  if (!bytes) return kEmpty;
  auto parsed = parseStringsFile(*bytes);
  if (!parsed) return kEmpty;
  return std::make_shared<const StringTable>(std::move(*parsed));
}

void LocalizationStorage::configure(std::optional<std::string_view> language,
                                    std::span<const std::string> preferredLanguages) {
  auto resolved = std::make_shared<const LanguageSnapshot>(resolver_.snapshot(language, preferredLanguages));
  // What is replaced or pruned is freed after the lock is released.
  std::shared_ptr<const LanguageSnapshot> previous;
  std::vector<std::shared_ptr<const StringTable>> pruned;
  // Declared after the two holders above because locals are destroyed in reverse order: the lock
  // goes first, then the old data. Moving it up would free whole tables while other threads wait.
  std::lock_guard lock(mutex_);
  previous = std::exchange(snapshot_, std::move(resolved));
  for (auto entry = tables_.begin(); entry != tables_.end();) {
    // Compares with the snapshot just installed: going from "fr" to "de" removes the "fr" tables
    // and keeps "de" and "en". Swap and pruning share one lock, so a late reader of "fr" sees the
    // new code and does not put its table back.
    if (entry->first.language != snapshot_->code && entry->first.language != kFallbackLanguage) {
      pruned.push_back(std::move(entry->second));
      // Erasing returns the next entry, so the loop must not advance again here.
      entry = tables_.erase(entry);
    } else {
      ++entry;
    }
  }
}

std::shared_ptr<const LanguageSnapshot> LocalizationStorage::currentSnapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

LanguageSnapshot LocalizationStorage::snapshot() const {
  // The copy is made after the lock is released, which works because a published snapshot does not
  // change and the temporary pointer keeps it alive.
  return *currentSnapshot();
}

std::vector<TableKey> LocalizationStorage::cachedTables() const {
  // The keys are copied under the lock, so the list is consistent but may be outdated once
  // returned.
  std::lock_guard lock(mutex_);
  std::vector<TableKey> keys;
  keys.reserve(tables_.size());
  for (const auto& entry : tables_) keys.push_back(entry.first);
  return keys;
}

}  // namespace glossweave
