#pragma once

// The accounts layer fitted to the coordinator's interfaces, as the application composes them.

#include <memory>

#include "auth/api_key_vault.h"
#include "auth/browser_opener.h"
#include "auth/chatgpt_session.h"
#include "auth/openrouter_key_exchange.h"
#include "connections/connection_ports.h"

namespace glossweave {

class ChatGPTAppSession final : public AppSession {
 public:
  explicit ChatGPTAppSession(std::shared_ptr<ChatGPTSession> session) : session_(std::move(session)) {}
  Task<std::optional<ChatGPTAccount>> account() override { return session_->account(); }
  Task<ChatGPTAccount> signIn(OpenURLFunction openURL) override {
    return session_->signIn(std::move(openURL));
  }
  Task<void> cancelSignIn() override { return session_->cancelSignIn(); }
  Task<void> signOut() override { return session_->signOut(); }

 private:
  std::shared_ptr<ChatGPTSession> session_;
};

class VaultKeyStorage final : public ProviderKeyStorage {
 public:
  explicit VaultKeyStorage(APIKeyVault vault) : vault_(std::move(vault)) {}
  Task<std::optional<std::string>> load() override { return vault_.load(); }
  Task<void> save(std::string key) override { return vault_.save(std::move(key)); }
  Task<void> remove() override { return vault_.deleteKey(); }
  Task<void> removeOthers() override { return vault_.deleteOtherKeys(); }

 private:
  APIKeyVault vault_;
};

class OpenRouterAuthorizationAdapter final : public OpenRouterAuthorizing {
 public:
  explicit OpenRouterAuthorizationAdapter(std::shared_ptr<OpenRouterAuthorization> authorization)
      : authorization_(std::move(authorization)) {}
  Task<std::string> authorize(OpenURLFunction openURL) override {
    return authorization_->authorize(std::move(openURL));
  }
  Task<void> cancel() override { return authorization_->cancel(); }

 private:
  std::shared_ptr<OpenRouterAuthorization> authorization_;
};

// One APIKeyVault per call, named by the kind's and the connection's raw values, over the keychain.
ProviderVaultFactory keychainVaultFactory();
// The same over a given key storage (tests: the in-memory keychain).
ProviderVaultFactory keychainVaultFactory(std::shared_ptr<APIKeyStorage> storage);
// Opens pages through the platform's opener; a page that cannot be opened is dropped silently.
OpenURLAction openURLAction(std::shared_ptr<URLOpening> opener);
// Opens sign-in and key-exchange pages through the platform's opener and says when one could not be
// shown: refused, no opener, or an opener that soon ended in failure.
OpenPageAction openPageAction(std::shared_ptr<URLOpening> opener);

}  // namespace glossweave
