/*
 * Checks the model section in two layers. The first is pure: a ModelSectionInput goes in and a
 * ModelSectionState comes out, with the offered models filtered by text support and spending
 * policy. The second drives a ModelPickerCoordinator against a counting fake pop-up, to show when
 * the menu is rebuilt, when only its selection moves and how changes wait while it is open. Item 0
 * of the pop-up is the placeholder, so the model at position i is item i + 1.
 */
#include "settings/model_section_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localization/l10n.h"

namespace glossweave {
namespace {

// Charge and free access are set together from `free`, so a descriptor does not contradict itself.
// `reasoningOptions` may be 0 to 3, the number of ids listed below.
ModelDescriptor model(const char* id, bool free, bool text = true, int reasoningOptions = 1) {
  ModelDescriptor descriptor;
  descriptor.reference = ModelReference{ProviderID{"openrouter"}, id};
  descriptor.name = std::string("Model ") + id;
  descriptor.supportsText = text;
  descriptor.charge = free ? ModelCharge::free : ModelCharge::credits;
  descriptor.freeAccess = free ? FreeModelAccess::withoutFunding : FreeModelAccess::unknown;
  const char* ids[] = {"automatic", "low", "high"};
  for (int i = 0; i < reasoningOptions; ++i) descriptor.reasoningOptions.push_back({ids[i], ids[i]});
  return descriptor;
}

class ModelSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { L10n::configure("en", {}); }
};

TEST_F(ModelSectionTest, OfferedModelsKeepCatalogueOrderAndFollowTheSpendingPolicy) {
  // "c" is free but takes no text, so both policies drop it. "a" is listed twice and stays twice:
  // the filter neither sorts nor removes duplicates. Billing gives b, a, a and free-only gives a,
  // a.
  const std::vector<ModelDescriptor> catalog{model("b", false), model("a", true), model("c", true, false),
                                             model("a", true)};
  auto names = [](const std::vector<ModelDescriptor>& models) {
    std::vector<std::string> result;
    for (const auto& m : models) result.push_back(m.reference.modelID);
    return result;
  };
  EXPECT_EQ(names(filteredModels(catalog, SpendingPolicy::accountBilling)),
            (std::vector<std::string>{"b", "a", "a"}));
  EXPECT_EQ(names(filteredModels(catalog, SpendingPolicy::freeOnly)), (std::vector<std::string>{"a", "a"}));
}

TEST_F(ModelSectionTest, WithoutCatalogueOrModelThePickerOffersOnlyThePlaceholder) {
  ModelSectionInput input;
  const ModelSectionState state = modelSectionState(input);
  EXPECT_FALSE(state.modelNameText.has_value());
  EXPECT_TRUE(state.pickerModels.empty());
  EXPECT_EQ(state.unavailableTitle, std::nullopt);
  EXPECT_EQ(state.noteKey, "provider.model_select_prompt");
  EXPECT_TRUE(state.refreshEnabled);
  EXPECT_FALSE(state.showsFreeOnlySwitch);
}

TEST_F(ModelSectionTest, BeforeTheFirstLoadTheSelectedModelIsShownAsText) {
  ModelSectionInput input;
  input.kind = ProviderKind::openRouter;
  input.selectedModel = model("paid", false);
  input.selectedModelID = "paid";
  // Nothing has loaded yet, so the picker cannot show the chosen model and its name, "Model paid",
  // stands in as text.
  input.catalog = ModelCatalogInput{{}, true, false, true, std::nullopt};
  ModelSectionState state = modelSectionState(input);
  EXPECT_EQ(state.modelNameText, "Model paid");
  EXPECT_FALSE(state.refreshEnabled);
  EXPECT_TRUE(state.showsProgress);
  EXPECT_FALSE(state.showsPreviousCatalogNote);

  // Now there are models from before and an error. The picker takes over from the text, and the
  // note about the previous catalogue appears beside the error.
  input.catalog = ModelCatalogInput{{model("paid", false)}, false, true, true, "Could not load"};
  state = modelSectionState(input);
  EXPECT_FALSE(state.modelNameText.has_value());
  EXPECT_EQ(state.pickerSelection, input.selectedModel->reference);
  EXPECT_TRUE(state.showsPreviousCatalogNote);
  EXPECT_EQ(state.catalogError, "Could not load");
}

TEST_F(ModelSectionTest, FreeOnlyWithAPaidModelKeepsItAndAsksForAFreeOne) {
  ModelSectionInput input;
  input.kind = ProviderKind::openRouter;
  input.spendingPolicy = SpendingPolicy::freeOnly;
  input.selectedModel = model("paid", false);
  input.selectedModelID = "paid";
  input.catalog =
      ModelCatalogInput{{model("paid", false), model("free", true)}, false, true, false, std::nullopt};
  const ModelSectionState state = modelSectionState(input);
  EXPECT_TRUE(state.showsFreeOnlySwitch);
  EXPECT_TRUE(state.freeOnly);
  // The paid model is in the catalogue but filtered out, which leaves one item. The selection in
  // the input is not replaced by the free model; the section marks it unavailable and asks for a
  // free one.
  ASSERT_EQ(state.pickerModels.size(), 1u);
  EXPECT_EQ(state.unavailableTitle, "Chosen model unavailable");
  EXPECT_EQ(state.noteKey, "provider.free_select_prompt");
  // A reference is resolved among the offered models, so the paid one gives nothing although the
  // catalogue lists it.
  EXPECT_EQ(chosenModel(input, model("paid", false).reference), std::nullopt);
  EXPECT_EQ(chosenModel(input, model("free", true).reference), model("free", true));
}

// The placeholder above the models says "unavailable" only while the chosen model is not offered.
TEST_F(ModelSectionTest, ThePlaceholderCallsTheChosenModelUnavailableOnlyWhenItIsNotOffered) {
  struct Case {
    const char* name;
    std::vector<ModelDescriptor> catalog;
    std::optional<std::string> unavailableTitle;
  };
  // In the last case the catalogue still lists the model, but without text support. The selected
  // descriptor below keeps its old text support, so the answer has to come from the catalogue.
  const Case cases[] = {
      {"offered", {model("free", true), model("chosen", true)}, std::nullopt},
      {"removed from the catalogue", {model("free", true)}, "Chosen model unavailable"},
      {"no longer taking text", {model("chosen", true, false)}, "Chosen model unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSectionInput input;
    input.kind = ProviderKind::openRouter;
    input.selectedModel = model("chosen", true);
    input.selectedModelID = "chosen";
    input.catalog = ModelCatalogInput{c.catalog, false, true, false, std::nullopt};
    EXPECT_EQ(modelSectionState(input).unavailableTitle, c.unavailableTitle);
  }
}

// One option leaves nothing to choose, so the row stays hidden; with three, the choices keep the
// order automatic, low, high.
TEST_F(ModelSectionTest, TheReasoningRowNeedsTwoOptions) {
  ModelSectionInput input;
  input.selectedModel = model("one", true, true, 1);
  EXPECT_FALSE(modelSectionState(input).showsReasoningRow);
  input.selectedModel = model("three", true, true, 3);
  const ModelSectionState state = modelSectionState(input);
  EXPECT_TRUE(state.showsReasoningRow);
  ASSERT_EQ(state.reasoningChoices.size(), 3u);
  EXPECT_EQ(state.reasoningChoices[1].id, "low");
}

// A pop-up that counts what was done to it.
class FakePopUp : public ModelPopUpControl {
 public:
  // Drops the selection, so the picker has to select again after each rebuild.
  void rebuild(const std::string& placeholder, const std::vector<std::string>& titles) override {
    ++rebuilds;
    items = {placeholder};
    items.insert(items.end(), titles.begin(), titles.end());
    selected = -1;
  }
  // Counts only the picker's own selections. Tests imitate a user's choice by writing `selected`
  // directly, which leaves the counter alone.
  void selectItem(int index) override {
    ++selections;
    selected = index;
  }
  int selectedIndex() const override { return selected; }
  std::string itemTitle(int index) const override {
    // An index outside the list, such as the -1 of no selection, gives an empty title.
    return index >= 0 && index < static_cast<int>(items.size()) ? items[static_cast<std::size_t>(index)] : "";
  }
  void setSelectedTitle(const std::string& title) override { shownTitle = title; }

  std::vector<std::string> items;
  int selected = -1;
  int rebuilds = 0;
  int selections = 0;
  std::string shownTitle;
};

class ModelPickerTest : public ModelSectionTest {
 protected:
  // Declared before the picker, which is constructed from it.
  FakePopUp popUp;
  ModelPickerCoordinator picker{popUp};
  std::vector<ModelDescriptor> models{model("a", true), model("b", false)};
};

TEST_F(ModelPickerTest, AnEqualListAndSelectionLeaveTheMenuAlone) {
  picker.update({models, models[1].reference, std::nullopt});
  EXPECT_EQ(popUp.rebuilds, 1);
  EXPECT_EQ(popUp.items, (std::vector<std::string>{"Choose a model", "Model a", "Model b"}));
  EXPECT_EQ(popUp.selected, 2);
  EXPECT_EQ(popUp.shownTitle, "Model b");

  // Neither counter moves for an equal update, so a repeated state does not disturb the menu.
  picker.update({models, models[1].reference, std::nullopt});
  EXPECT_EQ(popUp.rebuilds, 1);
  EXPECT_EQ(popUp.selections, 1);

  picker.update({models, models[0].reference, std::nullopt});  // another selection: no rebuild
  EXPECT_EQ(popUp.rebuilds, 1);
  EXPECT_EQ(popUp.selected, 1);

  // The placeholder is an item of the menu, so a new text for it needs a rebuild even with the
  // same models and selection.
  picker.update({models, models[0].reference, "Chosen model unavailable"});  // new placeholder
  EXPECT_EQ(popUp.rebuilds, 2);
}

TEST_F(ModelPickerTest, AChoiceTheStoreDidNotFollowIsSelectedBackAfterTheMenuCloses) {
  picker.update({models, models[0].reference, std::nullopt});
  picker.menuWillOpen();
  popUp.selected = 2;  // the user picks b; the store refuses it
  // selected() reads the pop-up, item 2 being models[1], and not the last update, which still
  // names models[0].
  EXPECT_EQ(picker.selected(), models[1].reference);
  picker.update({models, models[0].reference, std::nullopt});
  EXPECT_EQ(popUp.selected, 2);  // untouched while open
  picker.menuDidClose();
  // Closing alone is not what the test relies on: apply() brings the pop-up back to the last
  // update, item 1, and the unchanged list needs no rebuild.
  picker.apply();
  EXPECT_EQ(popUp.selected, 1);
  EXPECT_EQ(popUp.rebuilds, 1);
}

TEST_F(ModelPickerTest, UpdatesWhileTheMenuIsOpenWaitForItToClose) {
  picker.update({models, std::nullopt, std::nullopt});
  picker.menuWillOpen();
  std::vector<ModelDescriptor> refreshed{model("c", true)};
  picker.update({refreshed, std::nullopt, std::nullopt});
  EXPECT_EQ(popUp.rebuilds, 1);
  // Still the placeholder and the two old models: the update is held back, so the items do not
  // change under the user's pointer.
  EXPECT_EQ(popUp.items.size(), 3u);
  picker.menuDidClose();
  picker.apply();
  EXPECT_EQ(popUp.rebuilds, 2);
  EXPECT_EQ(popUp.items, (std::vector<std::string>{"Choose a model", "Model c"}));
  // With no model selected the picker selects the placeholder, instead of leaving the -1 that the
  // rebuild set.
  EXPECT_EQ(popUp.selected, 0);
}

TEST_F(ModelPickerTest, ThePlaceholderChoosesNothingAndAnEmptyListHasOnlyIt) {
  picker.update({{}, std::nullopt, std::nullopt});
  EXPECT_EQ(popUp.items, (std::vector<std::string>{"Choose a model"}));
  EXPECT_EQ(picker.selected(), std::nullopt);
  picker.update({models, std::nullopt, std::nullopt});
  // Item 0 and no selection at all both mean no model. Without this check, subtracting one for the
  // placeholder would give a negative position in the list.
  popUp.selected = 0;
  EXPECT_EQ(picker.selected(), std::nullopt);
  popUp.selected = -1;
  EXPECT_EQ(picker.selected(), std::nullopt);
}

}  // namespace
}  // namespace glossweave
