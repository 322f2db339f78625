/*
 * Checks a selection in a fixed order, model first, then reasoning option, then spending policy,
 * and reports only the first problem. The throwing form wraps the returning one, so both give the
 * same verdict.
 */
#include "core/translation/translation_execution_policy.h"

#include <algorithm>

#include "core/domain/provider_failure.h"
#include "core/domain/reasoning_option.h"

namespace glossweave {

void TranslationExecutionPolicy::validate(const TranslationSelection& selection) {
  if (std::optional<ProviderFailure> found = failure(selection)) throw *found;
}

std::optional<ProviderFailure> TranslationExecutionPolicy::failure(const TranslationSelection& selection) {
  const ModelDescriptor& model = selection.model;
  if (!model.supportsText || model.reference.modelID.empty()) {
    return ProviderFailure::plain(ProviderFailure::Kind::modelUnavailable);
  }
  // The automatic option is accepted without being listed, so a model with no reasoning options
  // passes with it, but fails with any other identifier.
  bool knownOption =
      selection.reasoningOptionID == ReasoningOption::kAutomaticID ||
      std::any_of(model.reasoningOptions.begin(), model.reasoningOptions.end(),
                  [&](const ReasoningOption& option) { return option.id == selection.reasoningOptionID; });
  if (!knownOption) return ProviderFailure::plain(ProviderFailure::Kind::invalidConfiguration);
  if (selection.spendingPolicy == SpendingPolicy::freeOnly && !model.isFreeWithoutFunding()) {
    return ProviderFailure::plain(ProviderFailure::Kind::invalidConfiguration);
  }
  return std::nullopt;
}

}  // namespace glossweave
