/*
 * Connects the Ollama Cloud endpoints to the application's provider interface. The public calls
 * for models, usage and translation wrap a private coroutine in ProviderWire::normalizing. The
 * catalogue and usage coroutines fetch JSON through fetchObject and pass it to OllamaCloudDTO,
 * while translation goes through ChatCompletionsTransport. Both routes use the same transport, key
 * provider and origin, and hand HTTP failures to mapFailure.
 */
#include "providers/ollama_cloud/ollama_cloud_provider_repository.h"

#include <chrono>
#include <utility>

#include "base/cancellation.h"
#include "base/url.h"
#include "providers/chat_completions/chat_completions_transport.h"
#include "providers/ollama_cloud/ollama_cloud_dto.h"
#include "providers/ollama_cloud/ollama_cloud_error_mapper.h"
#include "providers/transport/curl_translation_transport.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::now();
}

// Adapts the error mapper to the callback form the request helpers take, reading the clock when
// the failure is mapped, so that retry times count from then.
ProviderFailure mapFailure(int status, std::string_view body, const HTTPResponse* response) {
  return OllamaCloudErrorMapper::failure(status, body, response, now());
}

}  // namespace

// The trailing slash is removed once here, because the request paths are joined to origin_ with
// their own slash.
OllamaCloudProviderRepository::OllamaCloudProviderRepository(
    ProviderWire::ApiKeyProvider apiKey, std::shared_ptr<TranslationHTTPTransport> transport,
    std::string origin)
    : apiKey_(std::move(apiKey)),
      transport_(std::move(transport)),
      origin_(ProviderWire::withoutTrailingSlash(std::move(origin))) {}

ProviderDescriptor OllamaCloudProviderRepository::providerDescriptor(std::optional<std::string_view> origin) {
  ProviderDescriptor descriptor;
  descriptor.id = ProviderID{"ollama-cloud"};
  descriptor.name = "Ollama Cloud";
  descriptor.usageURL =
      ProviderWire::withoutTrailingSlash(std::string(origin.value_or(kDefaultOrigin))) + "/usage";
  descriptor.supportsFreeOnly = false;
  return descriptor;
}

ProviderDescriptor OllamaCloudProviderRepository::descriptor() const {
  return providerDescriptor(origin_);
}

// The path must come without a leading slash, since one is added here. With a query the result
// looks like "<origin>/api/usage?range=24h"; without items no "?" is added.
Task<JsonValue> OllamaCloudProviderRepository::fetchObject(std::string path, QueryItems queryItems) const {
  std::string url = origin_ + "/" + path;
  if (!queryItems.empty()) url += "?" + encodeQuery(queryItems);
  return ProviderWire::fetchObject(transport_, std::move(url), apiKey_, origin_, mapFailure);
}

// Any query other than balance reads the 24-hour totals. The clock is read after the answer has
// arrived, so the report carries that time and not the time of the request.
Task<UsageReport> OllamaCloudProviderRepository::readUsage(UsageQuery query) const {
  if (query == UsageQuery::balance) {
    JsonValue object = co_await fetchObject(std::string("api/balance"), QueryItems());
    co_return OllamaCloudDTO::balance(object, now());
  }
  QueryItems range;
  range.emplace_back(std::string("range"), std::string("24h"));
  JsonValue object = co_await fetchObject(std::string("api/usage"), std::move(range));
  co_return OllamaCloudDTO::usage(object, now());
}

Task<UsageReport> OllamaCloudProviderRepository::fetchUsage(UsageQuery query) {
  return ProviderWire::normalizing(readUsage(query));
}

// Going through fetchUsage gives failures the same treatment as an ordinary balance read. A
// balance answer of the wrong shape therefore also fails the validation.
Task<void> OllamaCloudProviderRepository::validateConnection() {
  co_await fetchUsage(UsageQuery::balance);
}

Task<ModelCatalogSnapshot> OllamaCloudProviderRepository::readModels() const {
  JsonValue object = co_await fetchObject(std::string("api/tags"), QueryItems());
  co_return ModelCatalogSnapshot{OllamaCloudDTO::models(object), now()};
}

Task<ModelCatalogSnapshot> OllamaCloudProviderRepository::fetchModels() {
  return ProviderWire::normalizing(readModels());
}

// The checks run inside the coroutine, so a refused request fails through the task that translate
// wraps. The coroutine reads members through `this`, so the repository must stay alive while it
// runs.
Task<TranslationResult> OllamaCloudProviderRepository::stream(ProviderInferenceRequest request,
                                                              TranslationTextHandler onText) const {
  ChatCompletionsTransport::requireOfferedModel(request, "ollama-cloud");
  if (request.spendingPolicy != SpendingPolicy::accountBilling)
    throw ProviderFailure::plain(Kind::invalidConfiguration);

  json::Json additions = json::Json::object();
  // The automatic choice is expressed by leaving the field out. This has to happen before
  // `request` is moved into send below.
  if (request.reasoningOptionID != ReasoningOption::kAutomaticID) {
    additions["reasoning_effort"] = request.reasoningOptionID;
  }
  // Awaiting in the same expression keeps the temporary ChatCompletionsTransport alive until the
  // send has finished.
  co_return co_await ChatCompletionsTransport(transport_)
      .send(origin_ + "/v1/chat/completions", apiKey_, std::move(request), std::move(additions), mapFailure,
            std::move(onText));
}

Task<TranslationResult> OllamaCloudProviderRepository::translate(ProviderInferenceRequest request,
                                                                 TranslationTextHandler onText) {
  return ProviderWire::normalizing(stream(std::move(request), std::move(onText)));
}

OllamaCloudProviderRepository::OllamaCloudProviderRepository(ProviderWire::ApiKeyProvider apiKey)
    : OllamaCloudProviderRepository(std::move(apiKey), std::make_shared<CurlTranslationTransport>()) {}

}  // namespace glossweave
