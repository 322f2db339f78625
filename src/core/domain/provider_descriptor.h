#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/domain/model_descriptor.h"
#include "core/domain/provider_id.h"

namespace glossweave {

// The static description of one back-end, held by the provider registry.
struct ProviderDescriptor {
  ProviderID id;
  // The service's display name ("ChatGPT", "OpenRouter", "Ollama Cloud").
  std::string name;
  // The model a new connection starts with before any catalogue is fetched.
  std::optional<ModelDescriptor> initialModel;
  // Models known without fetching a catalogue.
  std::vector<ModelDescriptor> knownModels;
  // The service's own usage page, opened in the browser.
  std::optional<std::string> usageURL;
  // Whether the free-only spending policy is offered for this provider.
  bool supportsFreeOnly = false;
};

}  // namespace glossweave
