/*
 * Sets Qt's layout direction from the interface language, once at construction and again on each
 * store change, before onChange runs.
 */
#include "app/interface_language.h"

#include <QGuiApplication>

#include "localization/l10n.h"

namespace glossweave {

void applyInterfaceDirection() {
  if (!QGuiApplication::instance()) return;
  QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
}

StoredInterfaceLanguage::StoredInterfaceLanguage(AppLanguageStore& store) : store_(store) {
  applyInterfaceDirection();
  store_.setOnChange([this] {
    applyInterfaceDirection();
    if (onChange) onChange();
  });
}

StoredInterfaceLanguage::~StoredInterfaceLanguage() {
  // The installed callback captures this, and the store lives longer.
  store_.setOnChange(nullptr);
}

}  // namespace glossweave
