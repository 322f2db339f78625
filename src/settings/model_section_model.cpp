/*
 * Turns a provider's catalogue and settings into what the model section shows, and keeps a pop-up
 * control in step with it. One filter decides which models are offered, both for the displayed
 * state and for accepting a choice. The coordinator stores the latest value, applies it while the
 * menu is closed, and translates between menu positions and model references, with position 0
 * taken by the placeholder.
 */
#include "settings/model_section_model.h"

#include <algorithm>

#include "localization/l10n.h"

namespace glossweave {

std::vector<ModelDescriptor> filteredModels(const std::vector<ModelDescriptor>& catalog,
                                            SpendingPolicy policy) {
  std::vector<ModelDescriptor> offered;
  for (const ModelDescriptor& model : catalog) {
    if (!model.supportsText) continue;
    if (policy == SpendingPolicy::freeOnly && !model.isFreeWithoutFunding()) continue;
    offered.push_back(model);
  }
  return offered;
}

ModelSectionState modelSectionState(const ModelSectionInput& input) {
  ModelSectionState state;
  const ModelCatalogInput* catalog = input.catalog ? &*input.catalog : nullptr;
  state.showsFreeOnlySwitch = input.kind == ProviderKind::openRouter;
  state.freeOnly = input.spendingPolicy == SpendingPolicy::freeOnly;

  // Without a loaded catalogue a known selection is shown by name alone. With no selected model
  // the picker is used even then, with an empty list if there is no catalogue.
  if ((!catalog || !catalog->hasLoaded) && input.selectedModel) {
    state.modelNameText = input.selectedModel->name;
  } else {
    state.pickerModels =
        filteredModels(catalog ? catalog->models : std::vector<ModelDescriptor>{}, input.spendingPolicy);
    if (input.selectedModel) state.pickerSelection = input.selectedModel->reference;
    // The placeholder says "unavailable" only when the chosen model is not among the offered ones: above
    // an offered, selected model it would contradict what the picker shows.
    const bool offered =
        state.pickerSelection &&
        std::any_of(state.pickerModels.begin(), state.pickerModels.end(),
                    [&](const ModelDescriptor& model) { return model.reference == *state.pickerSelection; });
    // An ID without a matching descriptor also ends here, because the picker selection is then
    // empty.
    if (input.selectedModelID && !offered)
      state.unavailableTitle = L10n::string("provider.model_unavailable");
  }

  // The missing selection is handled first, so the free-only note appears just for a selected
  // model that needs funding.
  if (!input.selectedModel) {
    state.noteKey =
        catalog && catalog->isLoading ? "provider.models_checking" : "provider.model_select_prompt";
  } else if (state.freeOnly && !input.selectedModel->isFreeWithoutFunding()) {
    state.noteKey = "provider.free_select_prompt";
  }

  // A single option leaves nothing to choose, so the row stays hidden.
  if (input.selectedModel && input.selectedModel->reasoningOptions.size() >= 2) {
    state.showsReasoningRow = true;
    for (const ReasoningOption& option : input.selectedModel->reasoningOptions) {
      state.reasoningChoices.push_back({option.id, option.localizedName()});
    }
  }

  // With no catalogue at all, refresh stays enabled and no progress is shown.
  state.refreshEnabled = !(catalog && catalog->isLoading);
  state.showsProgress = catalog && catalog->isLoading;
  state.showsPreviousCatalogNote = catalog && catalog->hasLoaded && catalog->isStale;
  if (catalog) state.catalogError = catalog->errorMessage;
  return state;
}

std::optional<ModelDescriptor> chosenModel(const ModelSectionInput& input, const ModelReference& reference) {
  // Filters again instead of searching the raw catalogue, so a model the current policy hides
  // cannot be chosen by its reference. The filtered list is a temporary copy, which is why moving
  // out of it leaves the catalogue intact.
  for (ModelDescriptor& model : filteredModels(
           input.catalog ? input.catalog->models : std::vector<ModelDescriptor>{}, input.spendingPolicy)) {
    if (model.reference == reference) return std::move(model);
  }
  return std::nullopt;
}

void ModelPickerCoordinator::update(ModelPickerValue value) {
  // A newer value replaces one still waiting, so several updates during an open menu end in a
  // single application of the last.
  pending_ = std::move(value);
  apply();
}

void ModelPickerCoordinator::apply() {
  if (isOpen_ || !pending_) return;
  const std::string placeholder =
      pending_->unavailableTitle ? *pending_->unavailableTitle : L10n::string("provider.model_choose");
  const bool sameMenu =
      appliedModels_ && *appliedModels_ == pending_->models && appliedPlaceholder_ == placeholder;
  if (sameMenu) {
    // The control's own index is compared as well: if the user picked another item but the
    // incoming selection stayed the same, the code goes on and selects the applied item again.
    if (appliedSelection_ == pending_->selection && control_.selectedIndex() == appliedIndex_) return;
  } else {
    displayed_ = pending_->models;
    std::vector<std::string> titles;
    titles.reserve(displayed_.size());
    for (const ModelDescriptor& model : displayed_) titles.push_back(model.name);
    control_.rebuild(placeholder, titles);
    appliedModels_ = pending_->models;
    appliedPlaceholder_ = placeholder;
  }
  // Menu positions are one higher than list positions: a match at displayed_[1] selects item 2. No
  // selection, or one missing from the list, falls back to the placeholder at 0.
  int index = 0;
  if (pending_->selection) {
    for (std::size_t position = 0; position < displayed_.size(); ++position) {
      if (displayed_[position].reference == *pending_->selection) {
        index = static_cast<int>(position) + 1;
        break;
      }
    }
  }
  control_.selectItem(index);
  appliedSelection_ = pending_->selection;
  // Read back from the control, so the next comparison uses the index it really reports.
  appliedIndex_ = control_.selectedIndex();
  control_.setSelectedTitle(control_.itemTitle(appliedIndex_));
}

std::optional<ModelReference> ModelPickerCoordinator::selected() const {
  const int index = control_.selectedIndex();
  // Index -1 (nothing selected) and 0 (placeholder) both fall below the range and give nothing;
  // index 1 gives displayed_[0].
  if (index - 1 < 0 || index - 1 >= static_cast<int>(displayed_.size()) || !pending_) return std::nullopt;
  return displayed_[static_cast<std::size_t>(index - 1)].reference;
}

}  // namespace glossweave
