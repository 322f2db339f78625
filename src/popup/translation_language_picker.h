#pragma once

// The compact language menu of the popup: a chosen language name, the prompt while none is chosen,
// and the supported languages by their native names. Choosing an entry hands its name to the caller.

#include <functional>
#include <string>

#include "widgets/combo_box.h"

namespace glossweave {

class TranslationLanguagePicker : public ComboBox {
  Q_OBJECT

 public:
  explicit TranslationLanguagePicker(std::function<void(const std::string&)> onChoose,
                                     QWidget* parent = nullptr);

  // Shows `selection` (empty: none chosen) with the accessibility label, touching the menu only when
  // its entries changed.
  void update(const std::string& selection, const std::string& accessibilityLabel);

 private:
  std::function<void(const std::string&)> onChoose_;
  std::vector<std::string> tags_;
  bool applying_ = false;
};

}  // namespace glossweave
