#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/observable.h"
#include "connections/provider_kind.h"
#include "connections/provider_runtime.h"
#include "core/domain/provider_descriptor.h"
#include "providers/chatgpt/chatgpt_provider_repository.h"
#include "providers/transport/translation_http_transport.h"

namespace glossweave {

class ChatGPTSession;

// Where the three services live. The application keeps the defaults (the public origins, and one new
// HTTPS transport per service); tests point them at loopback servers.
struct ProviderServices {
  ChatGPTEndpoints chatGPT;
  std::shared_ptr<TranslationHTTPTransport> chatGPTTransport;
  std::optional<std::string> openRouterOrigin;
  std::shared_ptr<TranslationHTTPTransport> openRouterTransport;
  std::optional<std::string> ollamaOrigin;
  std::shared_ptr<TranslationHTTPTransport> ollamaTransport;
};

// The static descriptions of the three back-ends and the runtimes installed at the moment. The ChatGPT
// runtime is installed from the start and never removed; a cloud runtime is installed when its key is
// restored or validated and removed at disconnect. Main executor only; observable (`runtimes`).
class ProviderRegistry : public Observable {
 public:
  // Makes an uninstalled runtime for a kind and an API key, or throws.
  using CloudFactory = std::function<std::shared_ptr<ProviderRuntime>(ProviderKind, const std::string& key)>;

  ProviderRegistry(std::vector<ProviderDescriptor> descriptors, std::shared_ptr<ProviderRuntime> chatGPT,
                   CloudFactory cloudFactory);

  // The application's registry: the ChatGPT back-end obtains its bearer token from the account session
  // on every request (no token is kept here); the cloud factory builds OpenRouter and Ollama Cloud
  // back-ends over a key.
  static std::unique_ptr<ProviderRegistry> make(Executor& mainExecutor,
                                                std::shared_ptr<ChatGPTSession> session,
                                                ProviderServices services = {});
  // The same over any token source.
  static std::unique_ptr<ProviderRegistry> make(Executor& mainExecutor,
                                                ChatGPTProviderRepository::AccessTokenProvider accessToken,
                                                ProviderServices services = {});

  const std::vector<ProviderDescriptor>& descriptors() const { return descriptors_; }
  const std::map<ProviderKind, std::shared_ptr<ProviderRuntime>>& runtimes() const { return runtimes_; }
  // The installed runtime of a kind, or null.
  std::shared_ptr<ProviderRuntime> runtime(ProviderKind kind) const;

  // The first descriptor whose identifier's raw value equals the kind's raw value.
  std::optional<ProviderDescriptor> descriptor(ProviderKind kind) const;
  // A new, uninstalled runtime for a cloud kind (no network use); throws the invalidConfiguration
  // ProviderFailure for ChatGPT without calling the factory.
  std::shared_ptr<ProviderRuntime> candidate(ProviderKind kind, const std::string& key) const;
  // Installs the runtime under the kind; a runtime it replaces has its caches cleared first.
  void install(std::shared_ptr<ProviderRuntime> runtime, ProviderKind kind);
  // Drops a cloud kind's runtime and clears its caches; ChatGPT's stays installed with empty caches.
  void remove(ProviderKind kind);

 private:
  std::vector<ProviderDescriptor> descriptors_;
  std::map<ProviderKind, std::shared_ptr<ProviderRuntime>> runtimes_;
  CloudFactory cloudFactory_;
};

}  // namespace glossweave
