#pragma once

// Stand-in for the interface-language store until the settings subsystem provides it: applies the
// stored choice ("Glossweave.interfaceLanguage") once at start and otherwise follows the system's
// preferred languages, re-resolving them when the system locale changes.

#include <functional>
#include <string>
#include <vector>

#include "app/app_ports.h"
#include "connections/user_defaults.h"

namespace glossweave {

class SystemInterfaceLanguage final : public InterfaceLanguage {
 public:
  static constexpr std::string_view kSelectionKey = "Glossweave.interfaceLanguage";
  using PreferredLanguages = std::function<std::vector<std::string>()>;

  SystemInterfaceLanguage(UserDefaults* preferences, PreferredLanguages preferredLanguages);

  const std::optional<std::string>& selection() const { return selection_; }
  std::uint64_t revision() const { return revision_; }
  void refreshSystemLanguage() override;

 private:
  std::optional<std::string> selection_;
  std::uint64_t revision_ = 0;
  PreferredLanguages preferredLanguages_;
};

}  // namespace glossweave
