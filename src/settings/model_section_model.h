#pragma once

// The model section of a provider page: which models are offered, what the model row, the note, the
// reasoning row and the refresh row show, and the application rules of the model pop-up, which rebuilds
// its menu only when the list or the placeholder really changed and never while the menu is open.

#include <optional>
#include <string>
#include <vector>

#include "connections/provider_kind.h"
#include "core/domain/model_descriptor.h"
#include "core/domain/spending_policy.h"

namespace glossweave {

// The catalogue fields the section reads (absent when no runtime is installed).
struct ModelCatalogInput {
  std::vector<ModelDescriptor> models;
  bool isLoading = false;
  bool hasLoaded = false;
  bool isStale = true;
  std::optional<std::string> errorMessage;
};

struct ModelSectionInput {
  ProviderKind kind = ProviderKind::chatGPT;
  SpendingPolicy spendingPolicy = SpendingPolicy::accountBilling;
  std::optional<ModelDescriptor> selectedModel;
  std::optional<std::string> selectedModelID;
  std::string reasoningOptionID;
  std::optional<ModelCatalogInput> catalog;
};

struct ReasoningChoice {
  std::string id;
  std::string title;
  friend bool operator==(const ReasoningChoice&, const ReasoningChoice&) = default;
};

struct ModelSectionState {
  // OpenRouter only.
  bool showsFreeOnlySwitch = false;
  bool freeOnly = false;
  // Before the first catalogue load, the selected model's name stands in for the picker.
  std::optional<std::string> modelNameText;
  // Otherwise the picker's inputs.
  std::vector<ModelDescriptor> pickerModels;
  std::optional<ModelReference> pickerSelection;
  std::optional<std::string> unavailableTitle;
  // "provider.models_checking", "provider.model_select_prompt" or "provider.free_select_prompt".
  std::optional<std::string> noteKey;
  // Shown for a selected model with two or more options.
  std::vector<ReasoningChoice> reasoningChoices;
  bool showsReasoningRow = false;
  bool refreshEnabled = true;
  bool showsProgress = false;
  bool showsPreviousCatalogNote = false;
  std::optional<std::string> catalogError;
};

// The catalogue's text models, in its order; under free-only only those free without funding.
std::vector<ModelDescriptor> filteredModels(const std::vector<ModelDescriptor>& catalog,
                                            SpendingPolicy policy);
ModelSectionState modelSectionState(const ModelSectionInput& input);
// The picker's choice: the first offered model with that reference, or nothing (then nothing is set).
std::optional<ModelDescriptor> chosenModel(const ModelSectionInput& input, const ModelReference& reference);

// The pop-up control as the picker drives it. Item 0 is always the disabled placeholder.
class ModelPopUpControl {
 public:
  virtual ~ModelPopUpControl() = default;
  // Removes every item, adds the disabled placeholder, then one item per title.
  virtual void rebuild(const std::string& placeholder, const std::vector<std::string>& titles) = 0;
  virtual void selectItem(int index) = 0;
  // -1 when no item is selected.
  virtual int selectedIndex() const = 0;
  virtual std::string itemTitle(int index) const = 0;
  // Tool tip and accessibility value.
  virtual void setSelectedTitle(const std::string& title) = 0;
};

// What the model pop-up shows, as the provider page hands it over on every update.
struct ModelPickerValue {
  std::vector<ModelDescriptor> models;
  std::optional<ModelReference> selection;
  std::optional<std::string> unavailableTitle;
};

// The pop-up's coordinator: keeps what it last applied and touches the control only when a value
// changed. Updates that arrive while the menu is open wait for it to close.
class ModelPickerCoordinator {
 public:
  explicit ModelPickerCoordinator(ModelPopUpControl& control) : control_(control) {}

  void update(ModelPickerValue value);
  void apply();
  void menuWillOpen() { isOpen_ = true; }
  // The window defers apply() by one turn after this (the control may still report the closing item).
  void menuDidClose() { isOpen_ = false; }
  bool isOpen() const { return isOpen_; }
  // The item the user chose: the reference of the model behind it, or nothing for the placeholder.
  std::optional<ModelReference> selected() const;

  const std::vector<ModelDescriptor>& displayed() const { return displayed_; }
  int appliedIndex() const { return appliedIndex_; }

 private:
  ModelPopUpControl& control_;
  std::optional<ModelPickerValue> pending_;
  std::vector<ModelDescriptor> displayed_;
  bool isOpen_ = false;
  std::optional<std::vector<ModelDescriptor>> appliedModels_;
  std::optional<std::string> appliedPlaceholder_;
  std::optional<ModelReference> appliedSelection_;
  int appliedIndex_ = -1;
};

}  // namespace glossweave
