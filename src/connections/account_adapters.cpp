#include "connections/account_adapters.h"

#include <cstdio>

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
    // The caller has nobody to answer (a click on a link): the reason goes to standard error, never
    // the address, which may carry a sign-in token.
    try {
      opener->open(url);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "glossweave: a link could not be opened: %s\n", error.what());
    }
  };
}

OpenPageAction openPageAction(std::shared_ptr<URLOpening> opener) {
  return [opener](const std::string& url, std::function<void()> failed) {
    try {
      opener->openWatched(url, failed);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "glossweave: a sign-in page could not be opened: %s\n", error.what());
      if (failed) failed();
    }
  };
}

}  // namespace glossweave
