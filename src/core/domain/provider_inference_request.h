#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/domain/model_descriptor.h"
#include "core/domain/spending_policy.h"
#include "core/domain/translation_turn.h"

namespace glossweave {

// One request to a back-end.
struct ProviderInferenceRequest {
  // The text to translate.
  std::string source;
  // The target language as the display name the user chose (for example "English").
  std::string targetLanguage;
  ModelDescriptor model;
  // The chosen reasoning option; "automatic" leaves the effort to the service.
  std::string reasoningOptionID;
  // The successful turns before this request, oldest first; empty for a first translation.
  std::vector<TranslationTurn> history;
  // The pending refinement instruction; none for a plain translation.
  std::optional<std::string> refinement;
  SpendingPolicy spendingPolicy = SpendingPolicy::accountBilling;

  // The identifier sent to the service.
  const std::string& modelID() const { return model.reference.modelID; }
};

}  // namespace glossweave
