#pragma once

#include <compare>
#include <functional>
#include <string>

#include "core/domain/provider_id.h"

namespace glossweave {

// The identity of a model: its provider and the service's own model identifier (sent in requests). The key
// of per-model state such as a model's limit failure.
struct ModelReference {
  ProviderID providerID;
  std::string modelID;

  friend bool operator==(const ModelReference&, const ModelReference&) = default;
  friend auto operator<=>(const ModelReference&, const ModelReference&) = default;
};

}  // namespace glossweave

template <>
struct std::hash<glossweave::ModelReference> {
  std::size_t operator()(const glossweave::ModelReference& reference) const noexcept {
    std::size_t seed = std::hash<glossweave::ProviderID>{}(reference.providerID);
    return seed ^
           (std::hash<std::string>{}(reference.modelID) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
