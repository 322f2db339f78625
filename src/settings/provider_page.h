#pragma once

// The "translation" page: tabs choose the provider; below stand its connection section (browser
// sign-in or key exchange, the masked key entry, progress with cancel, the connected account, the plan
// notice), then for an established connection the model section and the usage section, the
// connection's error and the provider's notes. The page acts only through the provider coordinator and
// the connection store; it owns nothing but the key draft and its sections' expanded flags.

#include <memory>
#include <optional>

#include "base/executor.h"
#include "connections/provider_kind.h"
#include "settings/key_draft.h"
#include "settings/model_section_model.h"
#include "settings/settings_actions.h"
#include "settings/settings_coordinator.h"
#include "settings/settings_page_view.h"
#include "widgets/combo_box.h"

namespace glossweave {

class ProviderCoordinator;
class MaskedKeyField;

// The model pop-up: a combo box driven by ModelPickerCoordinator's application rules.
class ModelComboBox : public ComboBox, public ModelPopUpControl {
  Q_OBJECT
 public:
  explicit ModelComboBox(QWidget* parent = nullptr);
  ModelPickerCoordinator& picker() { return picker_; }
  // How many times the menu was rebuilt (tests).
  int rebuildCount() const { return rebuilds_; }

  void rebuild(const std::string& placeholder, const std::vector<std::string>& titles) override;
  void selectItem(int index) override { setCurrentIndex(index); }
  int selectedIndex() const override { return currentIndex(); }
  std::string itemTitle(int index) const override { return itemText(index).toStdString(); }
  void setSelectedTitle(const std::string& title) override;

  void showPopup() override;
  void hidePopup() override;

 private:
  ModelPickerCoordinator picker_{*this};
  int rebuilds_ = 0;
};

class ProviderPage : public SettingsPageView {
  Q_OBJECT
 public:
  ProviderPage(Executor& executor, ProviderCoordinator& providers, SettingsCoordinator& settings,
               SettingsActions actions, QWidget* parent = nullptr);
  ~ProviderPage() override;

  // Tests.
  const KeyDraft& keyDraft() const { return draft_; }
  MaskedKeyField* keyField() const { return keyField_; }
  ModelComboBox* modelBox() const { return modelBox_; }
  void setShowsKeyEntry(bool shows);
  void setShowsUsage(bool shows);

 protected:
  void build(QVBoxLayout* layout) override;

 private:
  void resetForKind(ProviderKind kind);
  void buildConnection(QVBoxLayout* layout);
  void buildModels(QVBoxLayout* layout);
  void buildUsage(QVBoxLayout* layout);
  QWidget* keyEntry();
  void submitKey();

  Executor& executor_;
  ProviderCoordinator& providers_;
  SettingsCoordinator& settings_;
  SettingsActions actions_;
  std::optional<ProviderKind> kind_;
  KeyDraft draft_;
  std::optional<KeyDraftClearing> clearing_;
  bool showsKeyEntry_ = false;
  bool showsUsage_ = false;
  MaskedKeyField* keyField_ = nullptr;
  ModelComboBox* modelBox_ = nullptr;
};

}  // namespace glossweave
