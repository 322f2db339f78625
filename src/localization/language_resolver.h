#pragma once

#include "localization/language_snapshot.h"
#include "localization/supported_language.h"

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

// A manifest that cannot be used: missing or unreadable, not JSON of the manifest's form, or breaking
// one of its rules. The manifest ships with the build, so this means a broken build.
class LanguageManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns the user's choice or the system's preferred languages into a LanguageSnapshot, over the
// languages of the manifest "SupportedLanguages.json". Immutable once built, so safe on any thread.
class LanguageResolver {
 public:
  static constexpr std::string_view kManifestFileName = "SupportedLanguages.json";

  // Checks the languages against the manifest's rules (not empty, unique ids, non-empty ids and
  // names) and keeps them in order. Throws LanguageManifestError.
  explicit LanguageResolver(std::vector<SupportedLanguage> languages);

  // Decodes a manifest: a JSON object with "version" (must be 1) and "languages". Throws
  // LanguageManifestError.
  static LanguageResolver fromManifest(std::string_view json);
  // Reads "SupportedLanguages.json" at the top of a bundle folder. Throws LanguageManifestError.
  static LanguageResolver fromBundle(const std::filesystem::path& bundle);

  // The resolver over the default bundle, built on first use (once, even under concurrent first
  // use). A broken manifest stops the process.
  static const LanguageResolver& shared();

  // The manifest's languages in file order, and the set of their ids.
  const std::vector<SupportedLanguage>& supported() const { return supported_; }
  const std::set<std::string, std::less<>>& codes() const { return codes_; }

  // The chosen language (nothing, blank or "system" in any letter case follow `preferredLanguages`)
  // or else the first preferred language that matches; English when nothing matches. An explicit
  // choice that matches nothing gives English and does not fall back to the preferred languages.
  LanguageSnapshot snapshot(std::optional<std::string_view> language,
                            std::span<const std::string> preferredLanguages) const;

  // The code one candidate tag ("en_US", "zh-Hant-TW", "no") resolves to, if any.
  std::optional<std::string> match(std::string_view candidate) const;

 private:
  std::vector<SupportedLanguage> supported_;
  std::set<std::string, std::less<>> codes_;
};

}  // namespace glossweave
