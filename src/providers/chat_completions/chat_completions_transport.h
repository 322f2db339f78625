#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "core/domain/provider_failure.h"
#include "core/domain/provider_inference_request.h"
#include "core/domain/translation_result.h"
#include "core/ports/translation_repository.h"
#include "providers/transport/translation_http_transport.h"
#include "providers/wire/json_value.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {

// What one chat-completions answer has said so far: the reply text exactly as sent, whether the choice
// stopped, and the last model, response identifier and usage figures. One per translation.
class ChatCompletionAccumulator {
 public:
  static constexpr std::size_t kMaximumTextBytes = 2'097'152;

  // `maximumTextBytes` bounds the reply text; the application keeps the default, tests lower it to
  // reach the bound with little data.
  explicit ChatCompletionAccumulator(std::size_t maximumTextBytes = kMaximumTextBytes)
      : maximumTextBytes_(maximumTextBytes) {}

  // Takes one event object. Returns whether text was added; throws ProviderFailure (`invalidResponse`,
  // `refused`, `incomplete`, `unavailable`) for an event the stream may not carry.
  bool consume(const JsonValue& event);

  // Takes one event's JSON text on the fast path (simdjson's on-demand reader), with the same outcome
  // as parsing it generally and calling consume(). Returns whether text was added, or nothing, having
  // changed nothing, when the event is left to the general reader: anything but a well-formed object
  // without a non-null "error", a usage object, a repeated key, or any event that fails or is unusual
  // (those are rare, and the general reader decides them exactly as before). `readableBytes` is how
  // many bytes from eventText.data() may be read (the capacity of its buffer); with 64 or more past
  // the text, the text is parsed where it lies instead of being copied.
  std::optional<bool> tryConsume(std::string_view eventText, std::size_t readableBytes = 0);

  // The final result, the response's request identifier winning over the streamed "id". Throws
  // `interrupted` when the choice never stopped and `invalidResponse` for a blank reply.
  TranslationResult result(std::optional<std::string> requestID) const;

  const std::string& text() const { return text_; }
  bool stopped() const { return stopped_; }
  std::size_t maximumTextBytes() const { return maximumTextBytes_; }

 private:
  std::size_t maximumTextBytes_;
  std::string text_;
  bool stopped_ = false;
  std::optional<std::string> modelID_;
  std::optional<std::string> responseID_;
  std::optional<RequestUsage> usage_;
};

// The streamed chat-completions protocol shared by the OpenRouter and Ollama Cloud back-ends: the
// request body, the checks of the response, the reading of the event stream into one text with its
// usage, and the whole-text reports while it grows.
class ChatCompletionsTransport {
 public:
  // Maps a service's error answer (status, at most 64 KiB of body or one event's data, the response head)
  // to a failure.
  using FailureMapper = ProviderWire::FailureMapper;

  static constexpr std::int64_t kMaximumFrameBytes = 2'097'152;
  static constexpr std::size_t kMaximumEventBytes = 8'388'608;
  static constexpr std::size_t kMaximumErrorBodyBytes = 65'536;

  explicit ChatCompletionsTransport(std::shared_ptr<TranslationHTTPTransport> transport)
      : transport_(std::move(transport)) {}

  // Fails with `invalidConfiguration` unless the request's model belongs to `providerID`, handles text
  // and offers the chosen reasoning option.
  static void requireOfferedModel(const ProviderInferenceRequest& request, std::string_view providerID);

  // The JSON body: model, system and prompt messages, "stream" and "stream_options", then every addition
  // set at the top level (replacing an entry of the same name). Compact, keys sorted, "/" escaped.
  static std::string body(const ProviderInferenceRequest& request, const json::Json& additions);

  // Sends the prepared POST and streams the answer. Fails with a ProviderFailure (the mapper's for error
  // answers) or with CancelledError when the calling task is cancelled; the exchange is closed in
  // every case before this returns.
  Task<TranslationResult> translate(HTTPRequest request, FailureMapper failure,
                                    TranslationTextHandler onText) const;

  // Builds the streamed POST of `request` to `url` (the key as bearer credential, `additions` in the
  // body; see body) and sends it as translate does.
  Task<TranslationResult> send(std::string url, ProviderWire::ApiKeyProvider apiKey,
                               ProviderInferenceRequest request, json::Json additions, FailureMapper failure,
                               TranslationTextHandler onText) const;

 private:
  std::shared_ptr<TranslationHTTPTransport> transport_;
};

// Whether a response may carry an event stream: no "Content-Type", or one whose media type is
// "text/event-stream" (any letter case, parameters ignored).
bool acceptsEventStreamContentType(const HTTPResponse& response);

}  // namespace glossweave
