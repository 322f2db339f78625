#pragma once

// The three interfaces through which the provider coordinator reaches the accounts layer. The ChatGPT
// account session, the API-key vault and the OpenRouter key exchange do not know them; the adapters in
// account_adapters.h fit them in, so the accounts layer depends on nothing here.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/account_values.h"
#include "auth/browser_opener.h"
#include "base/task.h"
#include "connections/provider_kind.h"
#include "core/domain/connection_id.h"

namespace glossweave {

// The ChatGPT account session as the coordinator uses it. Every call runs on the implementation's own
// serialisation and resumes on the caller's executor.
class AppSession {
 public:
  virtual ~AppSession() = default;
  // The account kept from an earlier sign-in, or nothing when signed out.
  virtual Task<std::optional<ChatGPTAccount>> account() = 0;
  // A complete browser sign-in; `openURL` is called with the authorisation page (from any thread).
  virtual Task<ChatGPTAccount> signIn(OpenURLFunction openURL) = 0;
  virtual Task<void> cancelSignIn() = 0;
  virtual Task<void> signOut() = 0;
};

// One connection's API key in the keychain.
class ProviderKeyStorage {
 public:
  virtual ~ProviderKeyStorage() = default;
  // Nothing stored gives nothing, not a failure.
  virtual Task<std::optional<std::string>> load() = 0;
  // Replaces any stored key of the connection.
  virtual Task<void> save(std::string key) = 0;
  virtual Task<void> remove() = 0;
  // Removes the keys of the connection's provider stored under any other connection identifier
  // (left behind when a connection's record was lost); never prompts for a locked keyring.
  virtual Task<void> removeOthers() = 0;
};

// The OpenRouter browser key exchange.
class OpenRouterAuthorizing {
 public:
  virtual ~OpenRouterAuthorizing() = default;
  // Runs the exchange and returns the key it obtained.
  virtual Task<std::string> authorize(OpenURLFunction openURL) = 0;
  virtual Task<void> cancel() = 0;
};

// Makes the key storage of one connection; called anew for every load, save and delete.
using ProviderVaultFactory =
    std::function<std::shared_ptr<ProviderKeyStorage>(ProviderKind kind, const ConnectionID& connectionID)>;

// Opens a page in the user's browser; called on the main executor, reports no failure.
using OpenURLAction = std::function<void(const std::string& url)>;

// Opens a sign-in or key-exchange page in the user's browser; called on the main executor. Calls
// `failed` (once, from any thread, possibly before returning) when the page could not be shown.
using OpenPageAction = std::function<void(const std::string& url, std::function<void()> failed)>;

}  // namespace glossweave
