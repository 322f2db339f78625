#pragma once

// A loopback fake of the ChatGPT API under "/v1/": the account's model catalogue and streamed
// Responses-API answers, answered only for the expected bearer access token (else 401).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/transport/translation_http_transport.h"
#include "support/fake_service_common.h"
#include "support/loopback_https_server.h"

namespace glossweave::testing {

// A streamed Responses-API answer: named events with JSON data, cut into small fragments.
struct ResponsesScript {
  std::vector<std::string> deltas;
  // The completed response's output text; nothing sends a completed event without output.
  std::optional<std::string> completedText;
  bool sendsCompleted = true;
  // Raw events (event name, JSON data) sent after the deltas and before the completion.
  std::vector<std::pair<std::string, std::string>> extraEvents;
  std::size_t fragmentSize = 9;
  HeaderList headers{{"x-request-id", "req_chatgpt_1"}};
  // Whether a "response.output_text.done" event repeats the whole text after the deltas (the service
  // does; a test of a text near the frame bound leaves it out).
  bool sendsTextDone = true;

  std::string body() const;
  ScriptedResponse response() const;
};

class FakeChatGPTService {
 public:
  static constexpr const char* kAccessToken = "chatgpt-access-token";

  FakeChatGPTService();
  // Stops the server first: a request still being answered reads the members that follow it.
  ~FakeChatGPTService() { server_.stop(); }

  LoopbackHttpsServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }
  std::shared_ptr<TranslationHTTPTransport> transport() const { return loopbackTransport(server_); }

  // GET /v1/models answers this body.
  void setCatalog(std::string json);
  // POST /v1/responses streams this answer.
  void setResponse(ResponsesScript script);
  void respond(std::string method, std::string path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  LoopbackHttpsServer server_;
  mutable std::mutex mutex_;
  std::string catalog_ =
      R"({"models": [{"slug": "gpt-6-sol", "display_name": "GPT-6 Sol", "visibility": "list"}]})";
  ResponsesScript response_;
};

}  // namespace glossweave::testing
