/*
 * Builds the back-ends of the three services and keeps the runtimes in use in a map by kind.
 * make() creates the ChatGPT runtime at once, but for the cloud kinds it only prepares a factory,
 * because their runtimes need a key. candidate() calls that factory and leaves the map alone, so a
 * caller can validate the result before handing it to install(). Observers are told only when
 * install() or remove() has changed the map.
 */
#include "connections/provider_registry.h"

#include "auth/chatgpt_session.h"
#include "base/secret_memory.h"
#include "core/domain/provider_failure.h"
#include "providers/ollama_cloud/ollama_cloud_provider_repository.h"
#include "providers/openrouter/openrouter_provider_repository.h"
#include "providers/transport/curl_translation_transport.h"

namespace glossweave {

namespace {

ProviderFailure invalidConfiguration() {
  return ProviderFailure::plain(ProviderFailure::Kind::invalidConfiguration);
}

// Each request gets its own copy of the key, which it wipes when the request is built; the key itself
// stays in pages that core dumps leave out, wiped when the runtime goes.
Task<std::string> constantKey(std::shared_ptr<const SecretString> key) {
  // The pointer is a by-value parameter, so the coroutine frame owns a share of the key and can
  // still copy it if the runtime goes first.
  co_return key->copy();
}

// OpenRouter proves a key by reading its balance; the report itself is not needed.
Task<void> validateOpenRouter(std::shared_ptr<OpenRouterProviderRepository> repository) {
  UsageReport report = co_await repository->fetchUsage(UsageQuery::balance);
  (void)report;
}

Task<void> validateOllama(std::shared_ptr<OllamaCloudProviderRepository> repository) {
  co_await repository->validateConnection();
}

// A named coroutine copies the session pointer into its frame; a coroutine lambda would read it
// from the closure, which may be gone when the task resumes.
Task<std::string> sessionToken(std::shared_ptr<ChatGPTSession> session) {
  co_return co_await session->accessToken();
}

}  // namespace

ProviderRegistry::ProviderRegistry(std::vector<ProviderDescriptor> descriptors,
                                   std::shared_ptr<ProviderRuntime> chatGPT, CloudFactory cloudFactory)
    : descriptors_(std::move(descriptors)), cloudFactory_(std::move(cloudFactory)) {
  runtimes_[ProviderKind::chatGPT] = std::move(chatGPT);
}

std::unique_ptr<ProviderRegistry> ProviderRegistry::make(Executor& mainExecutor,
                                                         std::shared_ptr<ChatGPTSession> session,
                                                         ProviderServices services) {
  ChatGPTProviderRepository::AccessTokenProvider token = [session] { return sessionToken(session); };
  return make(mainExecutor, std::move(token), std::move(services));
}

std::unique_ptr<ProviderRegistry> ProviderRegistry::make(
    Executor& mainExecutor, ChatGPTProviderRepository::AccessTokenProvider accessToken,
    ProviderServices services) {
  // One transport per service, shared by every runtime of that service (its trust store is built once).
  if (!services.chatGPTTransport) services.chatGPTTransport = std::make_shared<CurlTranslationTransport>();
  if (!services.openRouterTransport)
    services.openRouterTransport = std::make_shared<CurlTranslationTransport>();
  if (!services.ollamaTransport) services.ollamaTransport = std::make_shared<CurlTranslationTransport>();
  auto chatGPT = std::make_shared<ChatGPTProviderRepository>(std::move(accessToken),
                                                             services.chatGPTTransport, services.chatGPT);
  std::vector<ProviderDescriptor> descriptors{
      ChatGPTProviderRepository::providerDescriptor(services.chatGPT.webOrigin),
      OpenRouterProviderRepository::providerDescriptor(services.openRouterOrigin),
      OllamaCloudProviderRepository::providerDescriptor(services.ollamaOrigin),
  };
  auto chatGPTRuntime = std::make_shared<ProviderRuntime>(mainExecutor, std::move(chatGPT));

  // Only a pointer is captured, so the executor must outlive every copy of the factory.
  Executor* executor = &mainExecutor;
  // Copies the services after the missing transports were filled in above, so all runtimes made
  // here share those transports.
  CloudFactory factory = [executor, services](ProviderKind kind,
                                              const std::string& key) -> std::shared_ptr<ProviderRuntime> {
    // The secret is made once per runtime; copies of this closure share it instead of duplicating
    // the key.
    ProviderWire::ApiKeyProvider apiKey = [secret = std::make_shared<const SecretString>(key)] {
      return constantKey(secret);
    };
    switch (kind) {
      case ProviderKind::openRouter: {
        auto repository = std::make_shared<OpenRouterProviderRepository>(
            apiKey, services.openRouterTransport,
            services.openRouterOrigin.value_or(std::string(OpenRouterProviderRepository::kDefaultOrigin)));
        // The check holds the repository, not the runtime, so the runtime does not keep itself
        // alive.
        return std::make_shared<ProviderRuntime>(*executor, repository,
                                                 [repository] { return validateOpenRouter(repository); });
      }
      case ProviderKind::ollamaCloud: {
        auto repository = std::make_shared<OllamaCloudProviderRepository>(
            apiKey, services.ollamaTransport,
            services.ollamaOrigin.value_or(std::string(OllamaCloudProviderRepository::kDefaultOrigin)));
        return std::make_shared<ProviderRuntime>(*executor, repository,
                                                 [repository] { return validateOllama(repository); });
      }
      // Leaves the switch for the throw below, as does a value outside the enumeration.
      case ProviderKind::chatGPT:
        break;
    }
    throw invalidConfiguration();
  };
  return std::make_unique<ProviderRegistry>(std::move(descriptors), std::move(chatGPTRuntime),
                                            std::move(factory));
}

std::shared_ptr<ProviderRuntime> ProviderRegistry::runtime(ProviderKind kind) const {
  auto found = runtimes_.find(kind);
  return found == runtimes_.end() ? nullptr : found->second;
}

std::optional<ProviderDescriptor> ProviderRegistry::descriptor(ProviderKind kind) const {
  for (const auto& descriptor : descriptors_) {
    if (descriptor.id.rawValue == rawValue(kind)) return descriptor;
  }
  return std::nullopt;
}

std::shared_ptr<ProviderRuntime> ProviderRegistry::candidate(ProviderKind kind,
                                                             const std::string& key) const {
  // An empty factory is tested here because calling it would throw std::bad_function_call instead
  // of a ProviderFailure.
  if (kind == ProviderKind::chatGPT || !cloudFactory_) throw invalidConfiguration();
  return cloudFactory_(kind, key);
}

void ProviderRegistry::install(std::shared_ptr<ProviderRuntime> runtime, ProviderKind kind) {
  // Other holders may keep the old runtime alive, so its caches are emptied explicitly. Installing
  // the same runtime again empties its own caches too.
  if (auto old = this->runtime(kind)) {
    old->catalog().clear();
    old->usage().clear();
  }
  runtimes_[kind] = std::move(runtime);
  // Comes last, so an observer that calls runtime() gets the new one.
  notifyObservers();
}

void ProviderRegistry::remove(ProviderKind kind) {
  // This copy keeps the runtime alive after the erase below, until its caches are cleared.
  auto old = runtime(kind);
  if (kind == ProviderKind::chatGPT) {
    if (old) {
      old->catalog().clear();
      old->usage().clear();
    }
    // The map is unchanged, so observers are not told.
    return;
  }
  // Removing a kind that is not installed does nothing, so a repeated call sends no second
  // notification.
  if (!old) return;
  runtimes_.erase(kind);
  // Observers already find no runtime for the kind, though the old caches are cleared only
  // afterwards.
  notifyObservers();
  old->catalog().clear();
  old->usage().clear();
}

}  // namespace glossweave
