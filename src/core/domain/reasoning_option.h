#pragma once

#include <functional>
#include <string>

namespace glossweave {

// One reasoning-effort choice of a model: the value sent to the service and the service's name for it.
struct ReasoningOption {
  std::string id;
  std::string name;

  // The service's own default effort. Back-ends list it first and send no effort for it.
  static ReasoningOption automatic() { return {"automatic", "automatic"}; }
  static constexpr const char* kAutomaticID = "automatic";

  // The localised name for the efforts the application knows ("reasoning.<id>" in table "Errors"), else
  // the service's name unchanged.
  std::string localizedName() const;

  friend bool operator==(const ReasoningOption&, const ReasoningOption&) = default;
};

}  // namespace glossweave

template <>
struct std::hash<glossweave::ReasoningOption> {
  std::size_t operator()(const glossweave::ReasoningOption& option) const noexcept {
    std::size_t seed = std::hash<std::string>{}(option.id);
    return seed ^ (std::hash<std::string>{}(option.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
