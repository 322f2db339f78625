/*
 * Turns scripted answers into writes on a connection. A chat script becomes one event-stream text,
 * is cut into small fragments and wrapped in a ScriptedResponse; requireBearer checks the key,
 * asks its callback for such a response and hands it to play, which sends the head, the fragments
 * and then the scripted ending.
 */
#include "support/fake_service_common.h"

#include "providers/transport/curl_translation_transport.h"

namespace glossweave::testing {

// Stops at the first writer call that reports failure, and then skips the scripted ending as well.
void play(const ScriptedResponse& response, ResponseWriter& writer) {
  HeaderList headers = response.headers;
  std::size_t total = 0;
  for (const auto& fragment : response.fragments) total += fragment.bytes.size();
  if (response.framing == ScriptedResponse::Framing::contentLength) {
    // announcedLength overrides the real total, so a script can promise a different number of
    // bytes than it sends.
    headers.emplace_back("Content-Length", std::to_string(response.announcedLength.value_or(total)));
  } else if (response.framing == ScriptedResponse::Framing::chunked) {
    headers.emplace_back("Transfer-Encoding", "chunked");
  }
  if (!writer.sendHead(response.status, headers)) return;
  for (const auto& fragment : response.fragments) {
    if (fragment.pauseBefore.count() > 0 && !writer.pause(fragment.pauseBefore)) return;
    bool written = response.framing == ScriptedResponse::Framing::chunked ? writer.writeChunk(fragment.bytes)
                                                                          : writer.write(fragment.bytes);
    if (!written) return;
  }
  switch (response.ending) {
    case ScriptedResponse::Ending::complete:
      // The cut and stall endings skip this terminator, so a chunked body stays visibly incomplete
      // for the client.
      if (response.framing == ScriptedResponse::Framing::chunked) writer.finishChunks();
      break;
    case ScriptedResponse::Ending::cut:
      writer.abort();
      break;
    case ScriptedResponse::Ending::stall:
      writer.waitForClientClose();
      break;
  }
}

// 24 bytes with size 7 give pieces of 7, 7, 7 and 3; empty input gives none. size must be at least
// 1, or the loop never advances.
std::vector<std::string> fragmented(const std::string& bytes, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

namespace {

// A raw line feed would end the "data:" line early, so it is written as an escape. Other control
// characters pass through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string ChatCompletionScript::body() const {
  std::string stream = ": keep-alive comment\r\n\r\n";
  auto event = [&stream](const std::string& json) { stream += "data: " + json + "\r\n\r\n"; };
  // Left open on purpose: each event adds its own choices and closes the object.
  const std::string head = R"({"id": )" + quoted(id) + R"(, "model": )" + quoted(model) +
                           R"(, "object": "chat.completion.chunk", )";
  event(
      head +
      R"("choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": null}]})");
  for (const std::string& delta : deltas) {
    event(head + R"("choices": [{"index": 0, "delta": {"content": )" + quoted(delta) +
          R"(}, "finish_reason": null}]})");
  }
  // An empty finishReason leaves the stop event out, so the stream can end without one.
  if (finishReason) {
    event(head + R"("choices": [{"index": 0, "delta": {}, "finish_reason": )" + quoted(*finishReason) +
          "}]}");
  }
  if (usageJson) event(head + R"("choices": [], "usage": )" + *usageJson + "}");
  for (const std::string& extra : extraEvents) event(extra);
  if (sendsDone) stream += "data: [DONE]\r\n\r\n";
  return stream;
}

ScriptedResponse ChatCompletionScript::response() const {
  return ScriptedResponse::eventStream(fragmented(body(), fragmentSize), headers);
}

ScriptedResponse errorBodyReadableOnlyInItsFirst64KiB(int status,
                                                      const std::string& objectWithoutClosingBrace) {
  constexpr std::size_t kReadable = 65'536;
  std::string body = objectWithoutClosingBrace;
  // The object may have at most 65,535 bytes, or this count wraps around. With 100 bytes, 65,435
  // spaces bring the body to 65,535, and the brace becomes the last readable byte.
  body.append(kReadable - 1 - body.size(), ' ');
  body += '}';
  body.append(1'048'576 - kReadable, 'x');
  return ScriptedResponse::text(status, std::move(body));
}

std::shared_ptr<TranslationHTTPTransport> loopbackTransport(const LoopbackHttpsServer& server) {
  CurlTranslationTransport::Options options;
  options.extraCACertificateFile = server.caFile();
  options.trustsSystemAuthorities = false;  // the loopback authority is all a fake needs
  return std::make_shared<CurlTranslationTransport>(options);
}

RouteHandler requireBearer(std::string key, std::string unauthorizedBody,
                           std::function<ScriptedResponse(const RecordedRequest&)> answer) {
  return [key = std::move(key), unauthorizedBody = std::move(unauthorizedBody), answer = std::move(answer)](
             const RecordedRequest& request, ResponseWriter& writer) {
    // The whole header value must match, including the case of "Bearer"; on a mismatch answer is
    // not called.
    if (request.header("authorization") != "Bearer " + key) {
      play(ScriptedResponse::text(401, unauthorizedBody), writer);
      return;
    }
    // answer returns before play starts, so a lock taken inside it is not held during slow writes
    // or a stall.
    play(answer(request), writer);
  };
}

}  // namespace glossweave::testing
