#pragma once

// A loopback fake of OpenRouter's API: the key endpoint, the user's model list page by page, and
// streamed chat completions, each answered only for the expected bearer key (else 401 as the service
// answers). Tests may replace any route with a scripted answer to play error statuses and wrong shapes.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "providers/transport/translation_http_transport.h"
#include "providers/wire/provider_wire.h"
#include "support/fake_service_common.h"
#include "support/loopback_https_server.h"

namespace glossweave::testing {

class FakeOpenRouterService {
 public:
  static constexpr const char* kApiKey = "sk-or-v1-loopback";

  // Over TLS with the shared test authority by default; `options` may ask for plain HTTP, as a
  // program started by a test reaches it.
  explicit FakeOpenRouterService(LoopbackHttpsServer::Options options = {});
  // Stops the server first: a request still being answered reads the members that follow it.
  ~FakeOpenRouterService() { server_.stop(); }

  LoopbackHttpsServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }
  std::shared_ptr<TranslationHTTPTransport> transport() const { return loopbackTransport(server_); }
  // A key closure yielding `key`.
  static ProviderWire::ApiKeyProvider apiKey(std::string key = kApiKey);

  // GET /api/v1/key answers {"data": <dataJson>}.
  void setKeyData(std::string dataJson);
  // GET /api/v1/models/user: page i holds the model objects of pages[i]; every page but the last links
  // to the next with a relative "?cursor=<i+1>".
  void setModelPages(std::vector<std::vector<std::string>> pages);
  // POST /api/v1/chat/completions streams this answer.
  void setCompletion(ChatCompletionScript script);
  // Replaces a route with a fixed answer (no key check).
  void respond(std::string method, std::string path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // A usable text model object; `pricing` is a JSON object or empty for none.
  static std::string model(const std::string& id, const std::string& pricing = "");

 private:
  LoopbackHttpsServer server_;
  mutable std::mutex mutex_;
  std::string keyData_ = R"({"label": "test", "usage_daily": 0})";
  std::vector<std::vector<std::string>> pages_;
  ChatCompletionScript completion_;
};

}  // namespace glossweave::testing
