#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "core/domain/provider_descriptor.h"
#include "core/ports/translation_provider_repository.h"
#include "providers/transport/translation_http_transport.h"

namespace glossweave {

// The JSON body of a Responses-API request.
class ChatGPTRequestEncoder {
 public:
  ChatGPTRequestEncoder() = delete;

  // Checks the request (TranslationPolicy) and builds the compact, key-sorted body: model, instructions,
  // the prompt messages as "input", "store" false, "stream" true and, unless the reasoning option is
  // "automatic", "reasoning" with its effort.
  static std::string body(const ProviderInferenceRequest& request);
};

// The addresses of the ChatGPT service. Configuration: tests point them at a loopback server.
struct ChatGPTEndpoints {
  static constexpr std::string_view kDefaultOrigin = "https://chatgpt.com";
  // The API origin; requests go under "<apiOrigin>/v1/".
  std::string apiOrigin = std::string(kDefaultOrigin);
  // The web application's origin; its "/settings/usage" page is the usage report.
  std::string webOrigin = std::string(kDefaultOrigin);
};

// The back-end of a ChatGPT account: streams translations from the Responses API with the account's
// access token, lists the account's models and points at the service's usage page. Holds no state
// between calls; safe for concurrent use.
class ChatGPTProviderRepository final : public TranslationProviderRepository {
 public:
  // Yields the account's current access token or fails with the account session's own error, which
  // reaches the caller unchanged. Called once per request; never cached here.
  using AccessTokenProvider = std::function<Task<std::string>()>;

  using Endpoints = ChatGPTEndpoints;

  static constexpr std::string_view providerID = "chatgpt";
  static constexpr std::size_t kMaximumTextBytes = 2'097'152;
  static constexpr std::size_t kMaximumErrorBodyBytes = 65'536;

  // `maximumTextBytes` bounds one translation's accumulated text; the application keeps the default,
  // tests lower it to reach the bound with little data.
  ChatGPTProviderRepository(AccessTokenProvider accessToken,
                            std::shared_ptr<TranslationHTTPTransport> transport,
                            Endpoints endpoints = Endpoints(),
                            std::size_t maximumTextBytes = kMaximumTextBytes);

  // The built-in description: "ChatGPT", its initial and known models and the usage page under
  // `webOrigin` (the default origin when none is given).
  // The application's form: the public origin and a transport bounded to 8 MiB per response.
  explicit ChatGPTProviderRepository(AccessTokenProvider accessToken);

  static ProviderDescriptor providerDescriptor(std::optional<std::string_view> webOrigin = std::nullopt);
  // A model of this provider with the reasoning options its identifier is known to take.
  static ModelDescriptor model(std::string modelID, std::string name);

  const std::string& baseURL() const { return baseURL_; }
  std::size_t maximumTextBytes() const { return maximumTextBytes_; }

  Task<ModelCatalogSnapshot> fetchModels() override;
  Task<TranslationResult> translate(ProviderInferenceRequest request, TranslationTextHandler onText) override;
  Task<UsageReport> fetchUsage(UsageQuery query) override;
  ProviderDescriptor descriptor() const override;

 private:
  Task<HTTPRequest> authorizedRequest(std::string path) const;
  Task<std::vector<ModelDescriptor>> listModels() const;

  AccessTokenProvider accessToken_;
  std::shared_ptr<TranslationHTTPTransport> transport_;
  Endpoints endpoints_;
  std::string baseURL_;
  std::size_t maximumTextBytes_;
};

}  // namespace glossweave
