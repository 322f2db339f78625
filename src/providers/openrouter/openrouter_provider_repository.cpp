/*
 * Talks to the OpenRouter HTTP API: it reads the usage of a key, collects the model catalogue
 * across linked pages and streams translations. The public calls wrap private coroutines in
 * ProviderWire::normalizing, while JSON reads go through fetchObject and failures are turned into
 * ProviderFailure by mapFailure. URLs are built on baseURL_, which the constructor derives from
 * the origin. The coroutines read members through this, so the repository must outlive the tasks
 * it hands out.
 */
#include "providers/openrouter/openrouter_provider_repository.h"

#include <chrono>
#include <memory>
#include <unordered_set>
#include <utility>

#include <curl/curl.h>

#include "base/cancellation.h"
#include "providers/chat_completions/chat_completions_transport.h"
#include "providers/openrouter/openrouter_dto.h"
#include "providers/openrouter/openrouter_error_mapper.h"
#include "providers/transport/curl_translation_transport.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

[[noreturn]] void invalidResponse() {
  throw ProviderFailure::plain(Kind::invalidResponse);
}

// A URL made absolute, with the parts the paging rules look at.
struct PageURL {
  std::string url;
  std::string path;
  bool hasFragment = false;
};

// Copies one component out of the handle. libcurl allocates the text, so it has to go back through
// curl_free. An absent component, such as a fragment the URL lacks, yields nullopt just as an
// error does.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// `link` resolved against `base` (which is absolute). Nothing when the result is not a URL.
std::optional<PageURL> resolve(const std::string& base, std::optional<std::string_view> link) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (link) {
    std::string relative(*link);
    // An empty fragment ("#") must still count as a fragment, which the parser would drop.
    bool emptyFragment = !relative.empty() && relative.back() == '#';
    if (curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) return std::nullopt;
    PageURL page;
    auto full = part(url.get(), CURLUPART_URL);
    if (!full) return std::nullopt;
    page.url = *full;
    page.path = part(url.get(), CURLUPART_PATH).value_or("/");
    page.hasFragment = emptyFragment || part(url.get(), CURLUPART_FRAGMENT).has_value();
    return page;
  }
  auto full = part(url.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  return PageURL{*full, part(url.get(), CURLUPART_PATH).value_or("/"),
                 part(url.get(), CURLUPART_FRAGMENT).has_value()};
}

std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::now();
}

ProviderFailure mapFailure(int status, std::string_view body, const HTTPResponse* response) {
  return OpenRouterErrorMapper::failure(status, body, response, now());
}

}  // namespace

OpenRouterProviderRepository::OpenRouterProviderRepository(
    ProviderWire::ApiKeyProvider apiKey, std::shared_ptr<TranslationHTTPTransport> transport,
    std::string origin, OpenRouterCatalogLimits catalogLimits)
    : apiKey_(std::move(apiKey)),
      transport_(std::move(transport)),
      origin_(ProviderWire::withoutTrailingSlash(std::move(origin))),
      catalogLimits_(catalogLimits) {
  baseURL_ = origin_ + "/api/v1/";
}

ProviderDescriptor OpenRouterProviderRepository::providerDescriptor(std::optional<std::string_view> origin) {
  ProviderDescriptor descriptor;
  descriptor.id = ProviderID{"openrouter"};
  descriptor.name = "OpenRouter";
  descriptor.usageURL =
      ProviderWire::withoutTrailingSlash(std::string(origin.value_or(kDefaultOrigin))) + "/activity";
  descriptor.supportsFreeOnly = true;
  return descriptor;
}

ProviderDescriptor OpenRouterProviderRepository::descriptor() const {
  return providerDescriptor(origin_);
}

Task<JsonValue> OpenRouterProviderRepository::fetchObject(std::string url) const {
  return ProviderWire::fetchObject(transport_, std::move(url), apiKey_, baseURL_, mapFailure);
}

// The same "key" resource is requested whatever the query; the query only matters when the answer
// is converted.
Task<UsageReport> OpenRouterProviderRepository::readUsage(UsageQuery query) const {
  JsonValue object = co_await fetchObject(baseURL_ + "key");
  co_return OpenRouterDTO::usage(object, query, now());
}

Task<UsageReport> OpenRouterProviderRepository::fetchUsage(UsageQuery query) {
  return ProviderWire::normalizing(readUsage(query));
}

Task<void> OpenRouterProviderRepository::validateConnection() {
  co_await fetchUsage(UsageQuery::balance);
}

// Follows links.next from page to page until there is none. A broken rule or limit throws, so the
// caller gets the full list or a failure, not a shortened catalogue.
Task<ModelCatalogSnapshot> OpenRouterProviderRepository::readModels() const {
  auto first = resolve(baseURL_ + "models/user", std::nullopt);
  if (!first) invalidResponse();
  std::unordered_set<std::string> visited;
  std::unordered_set<ModelReference> seen;
  std::vector<ModelDescriptor> models;
  std::optional<PageURL> next = first;
  while (next) {
    PageURL page = std::move(*next);
    next.reset();
    // Checked before the request, because fetchObject is given the API key and the link comes from
    // the server's answer. A repeated URL would loop forever. The insert counts the current page,
    // so with a limit of 100 the 101st distinct page is refused unrequested.
    if (!visited.insert(page.url).second || visited.size() > catalogLimits_.maximumPages ||
        !ProviderWire::sameOrigin(page.url, first->url) || page.path != first->path || page.hasFragment) {
      invalidResponse();
    }
    JsonValue object = co_await fetchObject(page.url);
    for (ModelDescriptor& model : OpenRouterDTO::models(object)) {
      // A model listed again on a later page is dropped and the first entry wins, so only distinct
      // models count towards the limit: 50,000 pass, 50,001 fail.
      if (!seen.insert(model.reference).second) continue;
      models.push_back(std::move(model));
    }
    if (models.size() > catalogLimits_.maximumModels) invalidResponse();

    JsonValue links = object["links"];
    // The normal end: next was reset above, so continue leaves the loop. A next that is present
    // but empty or not a string is an error instead.
    if (!links.isObject() || links["next"].isAbsentOrNull()) continue;
    const std::string* link = links["next"].string();
    if (!link || link->empty()) invalidResponse();
    next = resolve(page.url, *link);
    if (!next) invalidResponse();
  }
  co_return ModelCatalogSnapshot{std::move(models), now()};
}

Task<ModelCatalogSnapshot> OpenRouterProviderRepository::fetchModels() {
  return ProviderWire::normalizing(readModels());
}

Task<TranslationResult> OpenRouterProviderRepository::stream(ProviderInferenceRequest request,
                                                             TranslationTextHandler onText) const {
  ChatCompletionsTransport::requireOfferedModel(request, "openrouter");
  // Refers into request, so it must not be used once request is moved into send below.
  const ModelDescriptor& model = request.model;

  json::Json additions = json::Json::object();
  // The automatic choice sends no "reasoning" field at all; an ID of "high" would send
  // {"reasoning": {"effort": "high"}}.
  if (request.reasoningOptionID != ReasoningOption::kAutomaticID) {
    additions["reasoning"] = {{"effort", request.reasoningOptionID}};
  }
  // Free-only needs both signs, the catalogue's verdict and the ":free" suffix, and throws before
  // anything is sent. The zero price caps then state the same limit in the request itself.
  if (request.spendingPolicy == SpendingPolicy::freeOnly) {
    if (!model.isFreeWithoutFunding() || !model.reference.modelID.ends_with(":free")) {
      throw ProviderFailure::plain(Kind::invalidConfiguration);
    }
    additions["provider"] = {{"max_price", {{"prompt", 0}, {"completion", 0}, {"request", 0}}}};
  }

  co_return co_await ChatCompletionsTransport(transport_)
      .send(baseURL_ + "chat/completions", apiKey_, std::move(request), std::move(additions), mapFailure,
            std::move(onText));
}

Task<TranslationResult> OpenRouterProviderRepository::translate(ProviderInferenceRequest request,
                                                                TranslationTextHandler onText) {
  return ProviderWire::normalizing(stream(std::move(request), std::move(onText)));
}

OpenRouterProviderRepository::OpenRouterProviderRepository(ProviderWire::ApiKeyProvider apiKey)
    : OpenRouterProviderRepository(std::move(apiKey), std::make_shared<CurlTranslationTransport>()) {}

}  // namespace glossweave
