#pragma once

// A loopback fake of the Ollama Cloud API: balance, 24-hour usage, model tags and streamed chat
// completions, answered only for the expected bearer key (else 401). Tests may replace any route.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "providers/transport/translation_http_transport.h"
#include "providers/wire/provider_wire.h"
#include "support/fake_service_common.h"
#include "support/loopback_https_server.h"

namespace glossweave::testing {

class FakeOllamaService {
 public:
  static constexpr const char* kApiKey = "ollama-loopback-key";

  FakeOllamaService();
  // Stops the server first: a request still being answered reads the members that follow it.
  ~FakeOllamaService() { server_.stop(); }

  LoopbackHttpsServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }
  std::shared_ptr<TranslationHTTPTransport> transport() const { return loopbackTransport(server_); }
  static ProviderWire::ApiKeyProvider apiKey(std::string key = kApiKey);

  void setBalance(std::string json);
  // Answered only for the query "range=24h"; other ranges get 400.
  void setUsage(std::string json);
  void setTags(std::string json);
  void setCompletion(ChatCompletionScript script);
  void respond(std::string method, std::string path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  LoopbackHttpsServer server_;
  mutable std::mutex mutex_;
  std::string balance_ = R"({"included": {"balance_usd": 3, "allowance_usd": 10}})";
  std::string usage_ = R"({"scope": "self", "totals": {"request_count": 4, "usage_usd": 0.02}})";
  std::string tags_ = R"({"models": [{"name": "gpt-oss:120b", "capabilities": ["completion"]}]})";
  ChatCompletionScript completion_;
};

}  // namespace glossweave::testing
