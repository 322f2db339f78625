#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/observable.h"
#include "connections/provider_kind.h"
#include "core/domain/connection_id.h"
#include "core/domain/model_descriptor.h"
#include "core/domain/model_reference.h"
#include "core/domain/provider_failure.h"
#include "core/domain/spending_policy.h"

namespace glossweave {

// Restore progress and connection state. Every launch starts in `restoring`.
enum class ProviderConnectionPhase { restoring, disconnected, connected };

// The saved record of one connection (its JSON form is the connection store's).
struct StoredProviderConnection {
  std::string connectionID;
  std::optional<std::string> selectedModelID;
  std::optional<ModelDescriptor> model;
  std::string reasoningOptionID;
  SpendingPolicy spendingPolicy = SpendingPolicy::accountBilling;
  // Absent in records written before the field existed (reads as true).
  std::optional<bool> restorationAllowed;
  std::optional<std::string> credentialFingerprint;

  friend bool operator==(const StoredProviderConnection&, const StoredProviderConnection&) = default;
};

// The observable state of the one connection kept for a provider kind. Made once per launch by the
// connection store and never replaced, only changed: by the store's operations and, for the phase,
// authorisation, account label, plan notice and error, by the coordinator's flights. Lives on the main
// executor. Every field notifies only on a real change, except `error` (errors cannot be compared: every
// assignment notifies) and the identity operations, which notify when they raise the epoch or change the
// restrictions.
class ProviderConnection : public Observable {
 public:
  // `allowsDocumentedMetadata` lets the descriptor's documented models fill gaps of a record that was
  // not read from the stored configuration.
  ProviderConnection(ProviderKind kind, const StoredProviderConnection& saved,
                     const std::optional<ModelDescriptor>& initialModel,
                     const std::vector<ModelDescriptor>& knownModels, bool allowsDocumentedMetadata);

  ProviderKind kind() const { return kind_; }
  const ConnectionID& id() const { return id_; }
  std::uint64_t epoch() const { return epoch_; }
  ProviderConnectionPhase phase() const { return phase_; }
  bool isConnecting() const { return isConnecting_; }
  bool isCommitting() const { return isCommitting_; }
  bool isDisconnecting() const { return isDisconnecting_; }
  bool isAuthorized() const { return isAuthorized_; }
  bool requiresPlanNotice() const { return requiresPlanNotice_; }
  const std::optional<std::string>& accountLabel() const { return accountLabel_; }
  bool restorationAllowed() const { return restorationAllowed_; }
  // Lower-case hexadecimal SHA-256 of the installed API key; the key itself is never held here.
  const std::optional<std::string>& credentialFingerprint() const { return credentialFingerprint_; }
  const std::exception_ptr& error() const { return error_; }
  const std::map<ModelReference, ProviderFailure>& modelRestrictions() const { return modelRestrictions_; }
  const std::optional<ProviderFailure>& connectionRestriction() const { return connectionRestriction_; }
  const std::optional<std::string>& selectedModelID() const { return selectedModelID_; }
  const std::optional<ModelDescriptor>& selectedModel() const { return selectedModel_; }
  const std::string& reasoningOptionID() const { return reasoningOptionID_; }
  SpendingPolicy spendingPolicy() const { return spendingPolicy_; }

  // Connected, authorised and not being disconnected.
  bool hasEstablishedIdentity() const;
  // An established identity whose plan notice, if any, was accepted: it may translate and refresh
  // its catalogue and usage.
  bool isUsable() const { return hasEstablishedIdentity() && !requiresPlanNotice_; }
  // The error's own localised description, else the "common.unavailable" text; nothing without error.
  std::optional<std::string> errorMessage() const;
  // The restriction to show and enforce for the selected model: of the connection restriction and the
  // selected model's restriction, the one with the later retry time (a missing time counts as the
  // earliest; on equal times the connection restriction). Does not look at the clock.
  std::optional<ProviderFailure> retryFailure() const;

  // Setters for the connection store and the coordinator.
  void setPhase(ProviderConnectionPhase value) { setProperty(phase_, value); }
  void setConnecting(bool value) { setProperty(isConnecting_, value); }
  void setCommitting(bool value) { setProperty(isCommitting_, value); }
  void setDisconnecting(bool value) { setProperty(isDisconnecting_, value); }
  void setAuthorized(bool value) { setProperty(isAuthorized_, value); }
  void setRequiresPlanNotice(bool value) { setProperty(requiresPlanNotice_, value); }
  void setAccountLabel(std::optional<std::string> value) { setProperty(accountLabel_, std::move(value)); }
  void setRestorationAllowed(bool value) { setProperty(restorationAllowed_, value); }
  void setCredentialFingerprint(std::optional<std::string> value) {
    setProperty(credentialFingerprint_, std::move(value));
  }
  void setError(std::exception_ptr value) { setPropertyAlways(error_, std::move(value)); }
  void setConnectionRestriction(std::optional<ProviderFailure> value) {
    setProperty(connectionRestriction_, std::move(value));
  }
  void setSelectedModelID(std::optional<std::string> value) {
    setProperty(selectedModelID_, std::move(value));
  }
  void setSelectedModel(std::optional<ModelDescriptor> value) {
    setProperty(selectedModel_, std::move(value));
  }
  void setReasoningOptionID(std::string value) { setProperty(reasoningOptionID_, std::move(value)); }
  void setSpendingPolicy(SpendingPolicy value) { setProperty(spendingPolicy_, value); }
  // These always notify.
  void incrementEpoch() { setPropertyAlways(epoch_, epoch_ + 1); }
  void clearModelRestrictions() {
    setPropertyAlways(modelRestrictions_, std::map<ModelReference, ProviderFailure>{});
  }
  void setModelRestriction(const ModelReference& model, ProviderFailure failure);
  void removeModelRestriction(const ModelReference& model);

 private:
  ProviderKind kind_;
  ConnectionID id_;
  std::uint64_t epoch_ = 0;
  ProviderConnectionPhase phase_ = ProviderConnectionPhase::restoring;
  bool isConnecting_ = false;
  bool isCommitting_ = false;
  bool isDisconnecting_ = false;
  bool isAuthorized_ = false;
  bool requiresPlanNotice_ = false;
  std::optional<std::string> accountLabel_;
  bool restorationAllowed_ = true;
  std::optional<std::string> credentialFingerprint_;
  std::exception_ptr error_;
  std::map<ModelReference, ProviderFailure> modelRestrictions_;
  std::optional<ProviderFailure> connectionRestriction_;
  std::optional<std::string> selectedModelID_;
  std::optional<ModelDescriptor> selectedModel_;
  std::string reasoningOptionID_;
  SpendingPolicy spendingPolicy_ = SpendingPolicy::accountBilling;
};

// Whether one of the model's reasoning options has exactly this identifier.
bool offersReasoningOption(const ModelDescriptor& model, const std::string& optionID);

}  // namespace glossweave
