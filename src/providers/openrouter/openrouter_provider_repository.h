#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/translation_provider_repository.h"
#include "providers/transport/translation_http_transport.h"
#include "providers/wire/json_value.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {

// The bounds of one catalogue read: how many pages may be requested and how many distinct models may be
// collected. The application keeps the defaults; tests lower them to reach the bounds with few requests.
struct OpenRouterCatalogLimits {
  std::size_t maximumPages = 100;
  std::size_t maximumModels = 50'000;
};

// The back-end of OpenRouter: streams translations through the shared chat-completions protocol, lists
// the models the key's owner may use page by page, reads the key's spending and limits, and validates a
// key. Holds no state between calls; safe for concurrent use.
class OpenRouterProviderRepository final : public TranslationProviderRepository {
 public:
  static constexpr std::string_view kDefaultOrigin = "https://openrouter.ai";
  static constexpr std::size_t kMaximumPages = OpenRouterCatalogLimits{}.maximumPages;
  static constexpr std::size_t kMaximumModels = OpenRouterCatalogLimits{}.maximumModels;

  // `origin` is the service's origin (scheme, host, optional port); the API lives under "/api/v1/" and
  // the activity page at "/activity".
  OpenRouterProviderRepository(ProviderWire::ApiKeyProvider apiKey,
                               std::shared_ptr<TranslationHTTPTransport> transport,
                               std::string origin = std::string(kDefaultOrigin),
                               OpenRouterCatalogLimits catalogLimits = {});

  // The application's form: the public origin and a transport bounded to 8 MiB per response.
  explicit OpenRouterProviderRepository(ProviderWire::ApiKeyProvider apiKey);

  static ProviderDescriptor providerDescriptor(std::optional<std::string_view> origin = std::nullopt);

  const std::string& baseURL() const { return baseURL_; }

  // Reads the balance with the key and drops it: succeeds when key and service answer.
  Task<void> validateConnection();

  Task<ModelCatalogSnapshot> fetchModels() override;
  Task<TranslationResult> translate(ProviderInferenceRequest request, TranslationTextHandler onText) override;
  Task<UsageReport> fetchUsage(UsageQuery query) override;
  ProviderDescriptor descriptor() const override;

 private:
  Task<JsonValue> fetchObject(std::string url) const;
  Task<UsageReport> readUsage(UsageQuery query) const;
  Task<ModelCatalogSnapshot> readModels() const;
  Task<TranslationResult> stream(ProviderInferenceRequest request, TranslationTextHandler onText) const;

  ProviderWire::ApiKeyProvider apiKey_;
  std::shared_ptr<TranslationHTTPTransport> transport_;
  std::string origin_;
  std::string baseURL_;
  OpenRouterCatalogLimits catalogLimits_;
};

}  // namespace glossweave
