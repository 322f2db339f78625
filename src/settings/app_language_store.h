#pragma once

// The user's choice of interface language: a supported language code, or nothing to follow the system.
// Kept in the user defaults; every effective change reconfigures L10n and raises `revision`, which the
// windows read so that every text is looked up again. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/observable.h"
#include "connections/user_defaults.h"

namespace glossweave {

class AppLanguageStore : public Observable {
 public:
  static constexpr const char* kPreferenceKey = "Glossweave.interfaceLanguage";

  using PreferredLanguages = std::function<std::vector<std::string>()>;

  // `preferences` may be null (nothing is stored). `preferredLanguages` is read on every use; the
  // default reads the system's list.
  explicit AppLanguageStore(UserDefaults* preferences, PreferredLanguages preferredLanguages = {});

  const std::optional<std::string>& selection() const { return selection_; }
  std::uint64_t revision() const { return revision_; }

  // Called after every raise of `revision`.
  void setOnChange(std::function<void()> callback) { onChange_ = std::move(callback); }

  // A supported code, or nothing to follow the system. Unknown or unchanged codes are ignored.
  void select(std::optional<std::string> code);
  // The system's languages or locale changed; matters only while the system is followed.
  void refreshSystemLanguage();

 private:
  void raiseRevision();
  std::vector<std::string> currentPreferredLanguages() const;

  std::optional<std::string> selection_;
  std::uint64_t revision_ = 0;
  std::function<void()> onChange_;
  UserDefaults* preferences_;
  PreferredLanguages preferredLanguages_;
};

// Whether `code` is the id of an entry of the supported-language manifest (exact, letter case included).
bool isSupportedInterfaceLanguage(const std::string& code);

}  // namespace glossweave
