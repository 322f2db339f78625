#pragma once

// The settings subsystem's interface-language store behind the delegate's InterfaceLanguage port: the
// user's stored choice, else the system's preferred languages, re-resolved when the system locale
// changes. Every effective change of the store reaches the delegate's onChange.

#include <memory>

#include "app/app_ports.h"
#include "base/observable.h"
#include "settings/app_language_store.h"

namespace glossweave {

// Gives the application (every window, menu and dialog made from now on, and those that do not set
// their own) the writing direction of the interface language, so that a right-to-left language lays
// out and draws its texts right to left everywhere.
void applyInterfaceDirection();

// Applies the direction at once and after every change of the store.
class StoredInterfaceLanguage final : public InterfaceLanguage {
 public:
  // The store must outlive this.
  explicit StoredInterfaceLanguage(AppLanguageStore& store);
  ~StoredInterfaceLanguage() override;

  AppLanguageStore& store() { return store_; }
  void refreshSystemLanguage() override { store_.refreshSystemLanguage(); }

 private:
  AppLanguageStore& store_;
};

}  // namespace glossweave
