#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ports/translation_provider_repository.h"
#include "providers/transport/translation_http_transport.h"
#include "providers/wire/json_value.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {

// The back-end of Ollama Cloud: streams translations through the shared chat-completions protocol, reads
// the model tags, the account's balance and its last 24 hours of use, and validates a key. Holds no
// state between calls; safe for concurrent use. There is no free-only spending here.
class OllamaCloudProviderRepository final : public TranslationProviderRepository {
 public:
  static constexpr std::string_view kDefaultOrigin = "https://ollama.com";

  // `origin` is the service's origin (scheme, host, optional port); endpoint paths are appended to it and
  // the usage page is "<origin>/usage".
  OllamaCloudProviderRepository(ProviderWire::ApiKeyProvider apiKey,
                                std::shared_ptr<TranslationHTTPTransport> transport,
                                std::string origin = std::string(kDefaultOrigin));

  // The application's form: the public origin and a transport bounded to 8 MiB per response.
  explicit OllamaCloudProviderRepository(ProviderWire::ApiKeyProvider apiKey);

  static ProviderDescriptor providerDescriptor(std::optional<std::string_view> origin = std::nullopt);

  const std::string& origin() const { return origin_; }

  // Reads the balance with the key and drops it: succeeds when key and service answer.
  Task<void> validateConnection();

  Task<ModelCatalogSnapshot> fetchModels() override;
  Task<TranslationResult> translate(ProviderInferenceRequest request, TranslationTextHandler onText) override;
  Task<UsageReport> fetchUsage(UsageQuery query) override;
  ProviderDescriptor descriptor() const override;

 private:
  using QueryItems = std::vector<std::pair<std::string, std::string>>;
  Task<JsonValue> fetchObject(std::string path, QueryItems queryItems) const;
  Task<UsageReport> readUsage(UsageQuery query) const;
  Task<ModelCatalogSnapshot> readModels() const;
  Task<TranslationResult> stream(ProviderInferenceRequest request, TranslationTextHandler onText) const;

  ProviderWire::ApiKeyProvider apiKey_;
  std::shared_ptr<TranslationHTTPTransport> transport_;
  std::string origin_;
};

}  // namespace glossweave
