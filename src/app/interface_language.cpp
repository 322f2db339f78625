#include "app/interface_language.h"

namespace glossweave {

StoredInterfaceLanguage::StoredInterfaceLanguage(AppLanguageStore& store) : store_(store) {
  store_.setOnChange([this] {
    if (onChange) onChange();
  });
}

StoredInterfaceLanguage::~StoredInterfaceLanguage() {
  store_.setOnChange(nullptr);
}

}  // namespace glossweave
