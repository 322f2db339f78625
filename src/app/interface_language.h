#pragma once

// The settings subsystem's interface-language store behind the delegate's InterfaceLanguage port: the
// user's stored choice, else the system's preferred languages, re-resolved when the system locale
// changes. Every effective change of the store reaches the delegate's onChange.

#include <memory>

#include "app/app_ports.h"
#include "base/observable.h"
#include "settings/app_language_store.h"

namespace glossweave {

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
