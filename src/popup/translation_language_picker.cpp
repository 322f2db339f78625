/*
 * Fills a small combo box from a model built for the current selection and passes the tag of a
 * chosen row to the callback. Rows and stored tags share their index, so both are replaced
 * together.
 */
#include "popup/translation_language_picker.h"

#include "popup/popup_view_models.h"

namespace glossweave {

TranslationLanguagePicker::TranslationLanguagePicker(std::function<void(const std::string&)> onChoose,
                                                     QWidget* parent)
    : ComboBox(parent), onChoose_(std::move(onChoose)) {
  QFont small = font();
  small.setPixelSize(11);
  setFont(small);
  setFrame(false);
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QComboBox::activated, this, [this](int index) {
    // Choices arriving while update runs are ignored, and the range check keeps the index inside
    // the stored tags.
    if (applying_ || index < 0 || index >= static_cast<int>(tags_.size())) return;
    if (onChoose_) onChoose_(tags_[static_cast<std::size_t>(index)]);
  });
}

void TranslationLanguagePicker::update(const std::string& selection, const std::string& accessibilityLabel) {
  const LanguagePickerModel model = LanguagePickerModel::make(selection);
  std::vector<std::string> tags;
  for (const auto& entry : model.entries) tags.push_back(entry.tag);
  applying_ = true;
  // A changed first title forces a rebuild even when the tags are equal.
  if (tags != tags_ || count() != static_cast<int>(model.entries.size()) ||
      (!model.entries.empty() && itemText(0).toStdString() != model.entries.front().title)) {
    clear();
    for (const auto& entry : model.entries) addItem(QString::fromStdString(entry.title));
    tags_ = std::move(tags);
  }
  // Set on every call, because clear drops the current row and the user's pick may differ from the
  // selection given.
  setCurrentIndex(model.selectedIndex);
  applying_ = false;
  setAccessibleName(QString::fromStdString(accessibilityLabel));
  setToolTip(QString::fromStdString(accessibilityLabel));
}

}  // namespace glossweave
