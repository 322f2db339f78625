/*
 * Maps lower-cased language codes to the ".lproj" folders of a bundle. Scanning a bundle only
 * collects and sorts folders; the indexing itself happens in one place, which rejects names that
 * collide. Keys and lookups go through the same lower-casing, so a code finds its folder whatever
 * the letter case of either.
 */
#include "localization/localization_directory_index.h"

#include "base/unicode.h"

#include <algorithm>

namespace glossweave {

LocalizationDirectoryError::LocalizationDirectoryError(Kind kind, std::string language,
                                                       const std::string& message)
    : std::runtime_error(message), kind_(kind), language_(std::move(language)) {}

LocalizationDirectoryError LocalizationDirectoryError::duplicateLanguage(std::string language) {
  // The message is built before the call because the name is moved from there, and arguments have
  // no fixed evaluation order.
  auto message = "two language folders are named \"" + language + "\" but for letter case";
  return LocalizationDirectoryError(Kind::duplicateLanguage, std::move(language), message);
}

LocalizationDirectoryError LocalizationDirectoryError::missingResourceDirectory(
    const std::filesystem::path& bundle) {
  return LocalizationDirectoryError(Kind::missingResourceDirectory, {},
                                    "the localisation bundle " + bundle.string() + " is no folder");
}

LocalizationDirectoryIndex LocalizationDirectoryIndex::fromBundle(const std::filesystem::path& bundle) {
  std::error_code error;
  // With an error code this does not throw: a path that is absent or cannot be examined counts as
  // no folder.
  if (!std::filesystem::is_directory(bundle, error)) {
    throw LocalizationDirectoryError::missingResourceDirectory(bundle);
  }
  std::vector<std::filesystem::path> folders;
  // The throwing overloads pass a listing error or an unreadable entry on as filesystem_error.
  for (const auto& entry : std::filesystem::directory_iterator(bundle)) {
    if (unicode::toLower(entry.path().extension().string()) != ".lproj") continue;
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // Listing order is arbitrary; sorting makes the reported duplicate the same on every run.
  std::ranges::sort(folders);
  return fromDirectories(folders);
}

LocalizationDirectoryIndex LocalizationDirectoryIndex::fromDirectories(
    const std::vector<std::filesystem::path>& directories) {
  LocalizationDirectoryIndex index;
  for (const auto& directory : directories) {
    auto name = directory.filename();
    // A trailing separator leaves the last component empty, so the name is taken one level up.
    if (name.empty()) name = directory.parent_path().filename();  // "en.lproj/"
    auto key = unicode::toLower(name.stem().string());
    // "EN.lproj" and "en.lproj" both give the key "en"; the second insertion fails and the whole
    // index is abandoned.
    if (!index.directories_.emplace(key, directory).second) {
      throw LocalizationDirectoryError::duplicateLanguage(key);
    }
  }
  return index;
}

std::optional<std::filesystem::path> LocalizationDirectoryIndex::directory(std::string_view language) const {
  auto found = directories_.find(unicode::toLower(language));
  if (found == directories_.end()) return std::nullopt;
  return found->second;
}

}  // namespace glossweave
