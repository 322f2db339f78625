#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

// The language folders of a bundle cannot be indexed.
class LocalizationDirectoryError : public std::runtime_error {
 public:
  enum class Kind { duplicateLanguage, missingResourceDirectory };

  // Two folders whose names are equal but for letter case; carries the lower-cased name.
  static LocalizationDirectoryError duplicateLanguage(std::string language);
  static LocalizationDirectoryError missingResourceDirectory(const std::filesystem::path& bundle);

  Kind kind() const { return kind_; }
  // The lower-cased folder name of duplicateLanguage; empty otherwise.
  const std::string& language() const { return language_; }

 private:
  LocalizationDirectoryError(Kind kind, std::string language, const std::string& message);
  Kind kind_;
  std::string language_;
};

// The "<code>.lproj" folders of a bundle, by their lower-cased code.
class LocalizationDirectoryIndex {
 public:
  // Indexes the folders of `bundle` (one level) whose extension, in any letter case, is ".lproj";
  // files with that extension are skipped. Throws LocalizationDirectoryError, or
  // std::filesystem::filesystem_error when the folder cannot be listed.
  static LocalizationDirectoryIndex fromBundle(const std::filesystem::path& bundle);
  // Indexes the given folders by their name without extension, lower-cased. Throws
  // LocalizationDirectoryError (duplicateLanguage).
  static LocalizationDirectoryIndex fromDirectories(const std::vector<std::filesystem::path>& directories);

  const std::map<std::string, std::filesystem::path, std::less<>>& directories() const {
    return directories_;
  }

  // The folder of a language code, found by its lower-cased form ("zh-Hans" finds "zh-hans").
  std::optional<std::filesystem::path> directory(std::string_view language) const;

 private:
  std::map<std::string, std::filesystem::path, std::less<>> directories_;
};

}  // namespace glossweave
