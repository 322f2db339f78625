/*
 * Plays an Ollama-style API on a loopback server by registering four routes at construction, each
 * wrapped in requireBearer so that a wrong key is refused before the route's own code runs. The
 * handlers read their answers from the members under mutex_ when a request arrives, so a setter
 * changes the next answer without registering a route again.
 */
#include "support/fake_ollama_service.h"

namespace glossweave::testing {
namespace {

constexpr const char* kUnauthorized = R"({"error": "unauthorized"})";

}  // namespace

FakeOllamaService::FakeOllamaService() {
  // Captures which member to send, not its text, so one lambda serves balance_ and tags_ with
  // whatever they hold at request time.
  auto fixed = [this](std::string FakeOllamaService::*field) {
    return requireBearer(kApiKey, kUnauthorized, [this, field](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return ScriptedResponse::text(200, this->*field);
    });
  };
  server_.on("GET", "/api/balance", fixed(&FakeOllamaService::balance_));
  server_.on("GET", "/api/tags", fixed(&FakeOllamaService::tags_));
  server_.on("GET", "/api/usage",
             requireBearer(kApiKey, kUnauthorized, [this](const RecordedRequest& request) {
               std::lock_guard lock(mutex_);
               if (request.query != "range=24h")
                 return ScriptedResponse::text(400, R"({"error": "bad range"})");
               return ScriptedResponse::text(200, usage_);
             }));
  server_.on("POST", "/v1/chat/completions",
             requireBearer(kApiKey, kUnauthorized, [this](const RecordedRequest&) {
               std::lock_guard lock(mutex_);
               return completion_.response();
             }));
  // The same name as in the default tags_, so a model picked from that list matches the stream.
  completion_.model = "gpt-oss:120b";
  completion_.id = "chatcmpl-1";
  completion_.usageJson = R"({"prompt_tokens": 20, "completion_tokens": 5})";
}

ProviderWire::ApiKeyProvider FakeOllamaService::apiKey(std::string key) {
  // The coroutine reads key through the closure, which must therefore outlive the task it returns.
  return [key = std::move(key)]() -> Task<std::string> { co_return key; };
}

void FakeOllamaService::setBalance(std::string json) {
  std::lock_guard lock(mutex_);
  balance_ = std::move(json);
}

void FakeOllamaService::setUsage(std::string json) {
  std::lock_guard lock(mutex_);
  usage_ = std::move(json);
}

void FakeOllamaService::setTags(std::string json) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(json);
}

void FakeOllamaService::setCompletion(ChatCompletionScript script) {
  std::lock_guard lock(mutex_);
  completion_ = std::move(script);
}

void FakeOllamaService::respond(std::string method, std::string path, ScriptedResponse response) {
  server_.on(std::move(method), std::move(path), std::move(response));
}

}  // namespace glossweave::testing
