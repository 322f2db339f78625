/*
 * Turns a script of text pieces into a server-sent event stream and serves it, with a model
 * catalogue, from a loopback server. The handlers read the catalogue and the script under the
 * mutex when a request arrives, so a setter called between two requests changes the second answer.
 */
#include "support/fake_chatgpt_service.h"

#include <nlohmann/json.hpp>

namespace glossweave::testing {
namespace {

constexpr const char* kUnauthorized = R"({"error": {"message": "Unauthorized", "code": "token_expired"}})";

}  // namespace

// The order is fixed: created, deltas, the whole text, extra events, completed. Deltas "Hel" and
// "lo" give two delta events and then a done event with "Hello".
std::string ResponsesScript::body() const {
  std::string stream;
  auto event = [&stream](const std::string& name, const nlohmann::json& data) {
    // The blank line ends the event. dump() escapes line breaks inside strings, so the data stays
    // on one line.
    stream += "event: " + name + "\r\ndata: " + data.dump() + "\r\n\r\n";
  };
  event("response.created", {{"type", "response.created"}, {"response", {{"status", "in_progress"}}}});
  std::string full;
  for (const std::string& delta : deltas) {
    full += delta;
    event("response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", delta}});
  }
  if (sendsTextDone) {
    event("response.output_text.done", {{"type", "response.output_text.done"}, {"text", full}});
  }
  // Extra data is copied as it stands, without a JSON parser, so a test can send malformed data
  // too.
  for (const auto& [name, data] : extraEvents) stream += "event: " + name + "\r\ndata: " + data + "\r\n\r\n";
  if (sendsCompleted) {
    // Without completedText the completed event still goes out, with an empty output array.
    nlohmann::json output = nlohmann::json::array();
    if (completedText) {
      output.push_back(
          {{"type", "message"},
           {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", *completedText}}})}});
    }
    event("response.completed",
          {{"type", "response.completed"}, {"response", {{"status", "completed"}, {"output", output}}}});
  }
  return stream;
}

ScriptedResponse ResponsesScript::response() const {
  return ScriptedResponse::eventStream(fragmented(body(), fragmentSize), headers);
}

FakeChatGPTService::FakeChatGPTService() {
  server_.on("GET", "/v1/models", requireBearer(kAccessToken, kUnauthorized, [this](const RecordedRequest&) {
               std::lock_guard lock(mutex_);
               return ScriptedResponse::text(200, catalog_);
             }));
  server_.on("POST", "/v1/responses",
             requireBearer(kAccessToken, kUnauthorized, [this](const RecordedRequest&) {
               std::lock_guard lock(mutex_);
               return response_.response();
             }));
}

void FakeChatGPTService::setCatalog(std::string json) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(json);
}

void FakeChatGPTService::setResponse(ResponsesScript script) {
  std::lock_guard lock(mutex_);
  response_ = std::move(script);
}

// Goes straight to the server's routes and leaves catalog_ and response_ as they are.
void FakeChatGPTService::respond(std::string method, std::string path, ScriptedResponse response) {
  server_.on(std::move(method), std::move(path), std::move(response));
}

}  // namespace glossweave::testing
