#pragma once

// Pieces shared by the loopback fakes of the model services: a key-checking route, playing a scripted
// answer through a handler, and the event streams of the chat-completions protocol written in awkward
// fragments (CR LF line ends, lines and UTF-8 characters cut across writes).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/transport/translation_http_transport.h"
#include "support/loopback_https_server.h"

namespace glossweave::testing {

// Writes `response` through `writer` as the loopback server would for a plain route.
void play(const ScriptedResponse& response, ResponseWriter& writer);

// Cuts `bytes` into pieces of `size` bytes (the last one shorter).
std::vector<std::string> fragmented(const std::string& bytes, std::size_t size);

// A streamed chat-completions answer.
struct ChatCompletionScript {
  std::vector<std::string> deltas;
  std::string model = "vendor/model";
  std::string id = "gen-1";
  std::optional<std::string> finishReason = "stop";
  // Sent after the stop, in a chunk with no choices (as OpenRouter does).
  std::optional<std::string> usageJson = R"({"prompt_tokens": 12, "completion_tokens": 3, "cost": 0.0001})";
  bool sendsDone = true;
  // Raw events appended before the end marker (each is the JSON of one "data:" line).
  std::vector<std::string> extraEvents;
  // The whole stream is cut into pieces of this many bytes (so lines and characters are split).
  std::size_t fragmentSize = 7;
  HeaderList headers{{"x-request-id", "req-abc"}};

  // The event-stream body: CR LF line ends, a comment line, one event per delta.
  std::string body() const;
  ScriptedResponse response() const;
};

// A 1 MiB error answer whose first 65,536 bytes alone form a JSON object: `objectWithoutClosingBrace`,
// spaces, and the closing brace as byte 65,536; junk follows. A reader sees the object only when it is
// handed exactly the first 65,536 bytes of the body; fewer or more bytes are not JSON.
ScriptedResponse errorBodyReadableOnlyInItsFirst64KiB(int status,
                                                      const std::string& objectWithoutClosingBrace);

// A transport that trusts the loopback server's authority.
std::shared_ptr<TranslationHTTPTransport> loopbackTransport(const LoopbackHttpsServer& server);

// A handler that answers 401 with `unauthorizedBody` unless the request carries "Bearer <key>", and
// otherwise plays what `answer` returns for the request.
RouteHandler requireBearer(std::string key, std::string unauthorizedBody,
                           std::function<ScriptedResponse(const RecordedRequest&)> answer);

}  // namespace glossweave::testing
