/*
 * Builds OpenRouter-style JSON answers by splicing test-supplied fragments into fixed envelopes,
 * behind a key check on each built-in route. Routes are registered once, in the constructor; the
 * setters only swap the members that the handlers read under mutex_, so a change applies from the
 * next request on.
 */
#include "support/fake_openrouter_service.h"

#include <cstdlib>

namespace glossweave::testing {
namespace {

constexpr const char* kUnauthorized = R"({"error": {"code": 401, "message": "No auth credentials found"}})";

}  // namespace

FakeOpenRouterService::FakeOpenRouterService(LoopbackHttpsServer::Options options)
    : server_(std::move(options)) {
  server_.on("GET", "/api/v1/key", requireBearer(kApiKey, kUnauthorized, [this](const RecordedRequest&) {
               std::lock_guard lock(mutex_);
               // keyData_ goes in unparsed, so it must be a complete JSON value for the answer to
               // be valid.
               return ScriptedResponse::text(200, R"({"data": )" + keyData_ + "}");
             }));
  server_.on("GET", "/api/v1/models/user",
             requireBearer(kApiKey, kUnauthorized, [this](const RecordedRequest& request) {
               std::lock_guard lock(mutex_);
               std::size_t index = 0;
               // The cursor is simply a page index: "cursor=2" skips seven characters and gives 2.
               // A query that starts otherwise, or has no digits there, gives page 0.
               if (request.query.starts_with("cursor="))
                 index = std::strtoul(request.query.c_str() + 7, nullptr, 10);
               // With no pages set, index 0 still answers 200 with an empty list; other indexes
               // past the end get 404.
               if (index >= pages_.size() && !(index == 0 && pages_.empty())) {
                 return ScriptedResponse::text(404, R"({"error": {"code": 404, "message": "No such page"}})");
               }
               std::string data;
               if (index < pages_.size()) {
                 for (const std::string& model : pages_[index]) data += (data.empty() ? "" : ",") + model;
               }
               // With two pages, index 0 links to "?cursor=1", and index 1 gives null because 1 +
               // 1 is not below 2.
               std::string links = index + 1 < pages_.size()
                                       ? R"({"next": "?cursor=)" + std::to_string(index + 1) + R"("})"
                                       : R"({"next": null})";
               return ScriptedResponse::text(200, R"({"data": [)" + data + R"(], "links": )" + links + "}");
             }));
  server_.on("POST", "/api/v1/chat/completions",
             requireBearer(kApiKey, kUnauthorized, [this](const RecordedRequest&) {
               std::lock_guard lock(mutex_);
               return completion_.response();
             }));
}

ProviderWire::ApiKeyProvider FakeOpenRouterService::apiKey(std::string key) {
  return [key = std::move(key)]() -> Task<std::string> { co_return key; };
}

void FakeOpenRouterService::setKeyData(std::string dataJson) {
  std::lock_guard lock(mutex_);
  keyData_ = std::move(dataJson);
}

void FakeOpenRouterService::setModelPages(std::vector<std::vector<std::string>> pages) {
  std::lock_guard lock(mutex_);
  pages_ = std::move(pages);
}

void FakeOpenRouterService::setCompletion(ChatCompletionScript script) {
  std::lock_guard lock(mutex_);
  completion_ = std::move(script);
}

void FakeOpenRouterService::respond(std::string method, std::string path, ScriptedResponse response) {
  server_.on(std::move(method), std::move(path), std::move(response));
}

// The object stays open until the return so that pricing can be added as a last member. Both
// arguments are inserted without escaping, so id must not need any.
std::string FakeOpenRouterService::model(const std::string& id, const std::string& pricing) {
  std::string json = R"({"id": ")" + id + R"(", "name": "Model )" + id +
                     R"(", "architecture": {"input_modalities": ["text"], "output_modalities": ["text"]},)"
                     R"( "endpoints": ["/api/v1/chat/completions"], "context_length": 8192)";
  if (!pricing.empty()) json += R"(, "pricing": )" + pricing;
  return json + "}";
}

}  // namespace glossweave::testing
