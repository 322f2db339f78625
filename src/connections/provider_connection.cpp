/*
 * Turns a saved record into the live state of one connection and derives the error text and retry
 * restriction to show from it. The constructor settles the model identifier first, then the
 * descriptor, then the reasoning option, since each step reads the result of the one before. The
 * restriction setters change the map in place and then notify by hand.
 */
#include "connections/provider_connection.h"

#include <algorithm>

#include "core/domain/localized_error.h"
#include "core/domain/reasoning_option.h"
#include "localization/l10n.h"

namespace glossweave {

bool offersReasoningOption(const ModelDescriptor& model, const std::string& optionID) {
  return std::any_of(model.reasoningOptions.begin(), model.reasoningOptions.end(),
                     [&](const ReasoningOption& option) { return option.id == optionID; });
}

ProviderConnection::ProviderConnection(ProviderKind kind, const StoredProviderConnection& saved,
                                       const std::optional<ModelDescriptor>& initialModel,
                                       const std::vector<ModelDescriptor>& knownModels,
                                       bool allowsDocumentedMetadata)
    : kind_(kind), id_{saved.connectionID} {
  if (saved.selectedModelID)
    selectedModelID_ = saved.selectedModelID;
  else if (allowsDocumentedMetadata && initialModel)
    selectedModelID_ = initialModel->reference.modelID;

  // The saved descriptor counts only when it belongs to this provider and matches the chosen
  // identifier; otherwise the documented models are tried, if allowed, or the descriptor stays
  // empty.
  const bool recordModelUsable = saved.model &&
                                 saved.model->reference.providerID.rawValue == rawValue(kind) &&
                                 selectedModelID_ && saved.model->reference.modelID == *selectedModelID_;
  if (recordModelUsable) {
    selectedModel_ = saved.model;
  } else if (allowsDocumentedMetadata && selectedModelID_) {
    auto known = std::find_if(knownModels.begin(), knownModels.end(), [&](const ModelDescriptor& model) {
      return model.reference.modelID == *selectedModelID_;
    });
    if (known != knownModels.end())
      selectedModel_ = *known;
    else if (initialModel && initialModel->reference.modelID == *selectedModelID_)
      selectedModel_ = initialModel;
  }

  restorationAllowed_ = saved.restorationAllowed.value_or(true);
  credentialFingerprint_ = saved.credentialFingerprint;

  if (selectedModel_) {
    reasoningOptionID_ = offersReasoningOption(*selectedModel_, saved.reasoningOptionID)
                             ? saved.reasoningOptionID
                             : selectedModel_->defaultReasoningOptionID;
  } else {
    // Without a descriptor there is nothing to check the saved option against, so it is kept as it
    // stands unless documented metadata may fill gaps.
    reasoningOptionID_ =
        allowsDocumentedMetadata ? std::string(ReasoningOption::kAutomaticID) : saved.reasoningOptionID;
  }
  // A saved freeOnly survives only on OpenRouter; for another kind it reads as accountBilling.
  spendingPolicy_ = kind == ProviderKind::openRouter ? saved.spendingPolicy : SpendingPolicy::accountBilling;
}

bool ProviderConnection::hasEstablishedIdentity() const {
  return phase_ == ProviderConnectionPhase::connected && isAuthorized_ && !isDisconnecting_;
}

std::optional<std::string> ProviderConnection::errorMessage() const {
  if (!error_) return std::nullopt;
  // Rethrowing gives access to the type behind the pointer. An empty description or a foreign
  // exception type falls through to the general text.
  try {
    std::rethrow_exception(error_);
  } catch (const LocalizedError& localized) {
    std::string description = localized.localizedDescription();
    if (!description.empty()) return description;
  } catch (...) {
  }
  return L10n::string("common.unavailable", "Localizable");
}

std::optional<ProviderFailure> ProviderConnection::retryFailure() const {
  std::optional<ProviderFailure> modelRestriction;
  if (selectedModel_) {
    auto found = modelRestrictions_.find(selectedModel_->reference);
    if (found != modelRestrictions_.end()) modelRestriction = found->second;
  }
  if (!connectionRestriction_) return modelRestriction;
  if (!modelRestriction) return connectionRestriction_;
  auto dateOf = [](const ProviderFailure& failure) {
    return failure.retryAt().value_or(ProviderFailure::TimePoint::min());
  };
  // With no time on the connection restriction and 12:00 on the model's, min() < 12:00 picks the
  // model's. The strict comparison leaves ties to the connection.
  if (dateOf(*connectionRestriction_) < dateOf(*modelRestriction)) return modelRestriction;
  return connectionRestriction_;
}

void ProviderConnection::setModelRestriction(const ModelReference& model, ProviderFailure failure) {
  // A second failure for the same model replaces the first.
  modelRestrictions_.insert_or_assign(model, std::move(failure));
  notifyObservers();
}

void ProviderConnection::removeModelRestriction(const ModelReference& model) {
  modelRestrictions_.erase(model);
  notifyObservers();
}

}  // namespace glossweave
