#include "connections/account_adapters.h"

namespace glossweave {

ProviderVaultFactory keychainVaultFactory() {
  return [](ProviderKind kind, const ConnectionID& connectionID) -> std::shared_ptr<ProviderKeyStorage> {
    return std::make_shared<VaultKeyStorage>(APIKeyVault(std::string(rawValue(kind)), connectionID.rawValue));
  };
}

ProviderVaultFactory keychainVaultFactory(std::shared_ptr<APIKeyStorage> storage) {
  return
      [storage](ProviderKind kind, const ConnectionID& connectionID) -> std::shared_ptr<ProviderKeyStorage> {
        return std::make_shared<VaultKeyStorage>(
            APIKeyVault(std::string(rawValue(kind)), connectionID.rawValue, storage));
      };
}

OpenURLAction openURLAction(std::shared_ptr<URLOpening> opener) {
  return [opener](const std::string& url) {
    try {
      opener->open(url);
    } catch (const std::exception&) {
    }
  };
}

}  // namespace glossweave
