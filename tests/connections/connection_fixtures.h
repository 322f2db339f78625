#pragma once

// Descriptors, models and small fakes shared by the connection tests.

#include <string>
#include <vector>

#include "connections/provider_kind.h"
#include "core/domain/model_descriptor.h"
#include "core/domain/provider_descriptor.h"
#include "core/domain/reasoning_option.h"

namespace glossweave::testing {

// A text model of a provider kind, with the given reasoning options (the first is the default).
inline ModelDescriptor kindModel(ProviderKind kind, std::string modelID,
                                 std::vector<std::string> options = {"automatic"}) {
  ModelDescriptor model;
  model.reference = {ProviderID{std::string(rawValue(kind))}, modelID};
  model.name = modelID;
  for (const auto& option : options) model.reasoningOptions.push_back({option, option});
  model.defaultReasoningOptionID = options.empty() ? "automatic" : options.front();
  model.charge = ModelCharge::credits;
  model.freeAccess = FreeModelAccess::requiresFunding;
  model.supportsText = true;
  return model;
}

// ChatGPT starts with "gpt-a" (options automatic, low, high) and documents "gpt-b"; the cloud services
// document nothing.
inline std::vector<ProviderDescriptor> testDescriptors() {
  ProviderDescriptor chatGPT{ProviderID{"chatgpt"}, "ChatGPT", std::nullopt, {}, std::nullopt, false};
  chatGPT.initialModel = kindModel(ProviderKind::chatGPT, "gpt-a", {"automatic", "low", "high"});
  chatGPT.knownModels = {*chatGPT.initialModel,
                         kindModel(ProviderKind::chatGPT, "gpt-b", {"medium", "high"})};
  ProviderDescriptor openRouter{ProviderID{"openrouter"}, "OpenRouter", std::nullopt, {}, std::nullopt, true};
  ProviderDescriptor ollama{
      ProviderID{"ollama-cloud"}, "Ollama Cloud", std::nullopt, {}, std::nullopt, false};
  return {chatGPT, openRouter, ollama};
}

}  // namespace glossweave::testing
