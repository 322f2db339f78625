#include "providers/ollama_cloud/ollama_cloud_provider_repository.h"

#include <curl/curl.h>

#include <chrono>
#include <utility>

#include "base/cancellation.h"
#include "providers/chat_completions/chat_completions_transport.h"
#include "providers/ollama_cloud/ollama_cloud_dto.h"
#include "providers/ollama_cloud/ollama_cloud_error_mapper.h"
#include "providers/transport/curl_translation_transport.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

std::string withoutTrailingSlash(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::now();
}

ProviderFailure mapFailure(int status, std::string_view body, const HTTPResponse* response) {
  return OllamaCloudErrorMapper::failure(status, body, response, now());
}

std::string percentEncoded(std::string_view text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string result = escaped ? escaped : "";
  curl_free(escaped);
  return result;
}

template <typename T>
Task<T> normalizing(Task<T> operation) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    error = std::current_exception();
  }
  std::rethrow_exception(ProviderWire::normalized(error));
}

}  // namespace

OllamaCloudProviderRepository::OllamaCloudProviderRepository(
    ProviderWire::ApiKeyProvider apiKey, std::shared_ptr<TranslationHTTPTransport> transport,
    std::string origin)
    : apiKey_(std::move(apiKey)),
      transport_(std::move(transport)),
      origin_(withoutTrailingSlash(std::move(origin))) {}

ProviderDescriptor OllamaCloudProviderRepository::providerDescriptor(std::optional<std::string_view> origin) {
  ProviderDescriptor descriptor;
  descriptor.id = ProviderID{"ollama-cloud"};
  descriptor.name = "Ollama Cloud";
  descriptor.usageURL = withoutTrailingSlash(std::string(origin.value_or(kDefaultOrigin))) + "/usage";
  descriptor.supportsFreeOnly = false;
  return descriptor;
}

ProviderDescriptor OllamaCloudProviderRepository::descriptor() const {
  return providerDescriptor(origin_);
}

Task<JsonValue> OllamaCloudProviderRepository::fetchObject(std::string path, QueryItems queryItems) const {
  std::string url = origin_ + "/" + path;
  for (std::size_t i = 0; i < queryItems.size(); ++i) {
    url += i == 0 ? "?" : "&";
    url += percentEncoded(queryItems[i].first) + "=" + percentEncoded(queryItems[i].second);
  }
  HTTPRequest request = co_await ProviderWire::authorizedRequest(std::move(url), apiKey_);
  HTTPDataResponse answer = co_await transport_->data(request);
  co_await checkCancellation();
  if (!ProviderWire::sameOrigin(answer.response.url, origin_)) {
    throw ProviderFailure::plain(Kind::invalidResponse);
  }
  if (answer.response.statusCode < 200 || answer.response.statusCode > 299) {
    throw mapFailure(answer.response.statusCode, answer.body, &answer.response);
  }
  JsonValue object = ProviderWire::object(answer.body);
  if (object.contains("error") && !object["error"].isNull()) {
    throw mapFailure(answer.response.statusCode, answer.body, &answer.response);
  }
  co_return object;
}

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
  return normalizing(readUsage(query));
}

Task<void> OllamaCloudProviderRepository::validateConnection() {
  co_await fetchUsage(UsageQuery::balance);
}

Task<ModelCatalogSnapshot> OllamaCloudProviderRepository::readModels() const {
  JsonValue object = co_await fetchObject(std::string("api/tags"), QueryItems());
  co_return ModelCatalogSnapshot{OllamaCloudDTO::models(object), now()};
}

Task<ModelCatalogSnapshot> OllamaCloudProviderRepository::fetchModels() {
  return normalizing(readModels());
}

Task<TranslationResult> OllamaCloudProviderRepository::stream(ProviderInferenceRequest request,
                                                              TranslationTextHandler onText) const {
  const ModelDescriptor& model = request.model;
  if (model.reference.providerID.rawValue != "ollama-cloud" || !model.supportsText) {
    throw ProviderFailure::plain(Kind::invalidConfiguration);
  }
  if (request.spendingPolicy != SpendingPolicy::accountBilling)
    throw ProviderFailure::plain(Kind::invalidConfiguration);
  bool offered = false;
  for (const auto& option : model.reasoningOptions)
    offered = offered || option.id == request.reasoningOptionID;
  if (!offered) throw ProviderFailure::plain(Kind::invalidConfiguration);

  json::Json additions = json::Json::object();
  if (request.reasoningOptionID != ReasoningOption::kAutomaticID) {
    additions["reasoning_effort"] = request.reasoningOptionID;
  }
  HTTPRequest httpRequest =
      co_await ProviderWire::authorizedRequest(origin_ + "/v1/chat/completions", apiKey_);
  httpRequest.method = "POST";
  httpRequest.setValue("application/json", "Content-Type");
  httpRequest.setValue("text/event-stream", "Accept");
  httpRequest.body = ChatCompletionsTransport::body(request, additions);
  co_return co_await ChatCompletionsTransport(transport_)
      .translate(std::move(httpRequest), mapFailure, std::move(onText));
}

Task<TranslationResult> OllamaCloudProviderRepository::translate(ProviderInferenceRequest request,
                                                                 TranslationTextHandler onText) {
  return normalizing(stream(std::move(request), std::move(onText)));
}

OllamaCloudProviderRepository::OllamaCloudProviderRepository(ProviderWire::ApiKeyProvider apiKey)
    : OllamaCloudProviderRepository(std::move(apiKey), std::make_shared<CurlTranslationTransport>()) {}

}  // namespace glossweave
