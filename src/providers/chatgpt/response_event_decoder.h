#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "providers/transport/server_sent_event_parser.h"
#include "providers/wire/json_value.h"

namespace glossweave {

// Counts that describe a completed Responses-API response. Only `refusalParts` changes behaviour (a
// completed response with a refusal is refused); the other counts only describe the response.
struct ResponseCompletionShape {
  enum class OutputField { absent, array, other };

  std::string status = "absent";  // "completed" when the response says so, else "absent"
  OutputField outputField = OutputField::absent;
  std::int64_t outputItems = 0;
  std::int64_t messageItems = 0;
  std::int64_t reasoningItems = 0;
  std::int64_t functionCallItems = 0;
  std::int64_t otherItems = 0;
  std::int64_t contentParts = 0;
  std::int64_t textParts = 0;
  std::int64_t textCharacters = 0;
  std::int64_t refusalParts = 0;
  std::int64_t otherContentParts = 0;

  ResponseCompletionShape() = default;
  // Walks the response's "output" once. Never fails.
  explicit ResponseCompletionShape(const JsonValue& response);

  friend bool operator==(const ResponseCompletionShape&, const ResponseCompletionShape&) = default;
};

// What one streamed event means to the ChatGPT back-end.
struct TranslationStreamEvent {
  // A text delta to append to the text so far (possibly empty).
  struct Text {
    std::string delta;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // One output text part finished; its length in user-perceived characters.
  struct TextDone {
    std::int64_t characterCount = 0;
    friend bool operator==(const TextDone&, const TextDone&) = default;
  };
  // The response finished. `snapshot` is its full output text, or nothing when that is blank.
  struct Completed {
    std::optional<std::string> snapshot;
    ResponseCompletionShape shape;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Ignored {
    friend bool operator==(const Ignored&, const Ignored&) = default;
  };

  std::variant<Text, TextDone, Completed, Ignored> value;

  static TranslationStreamEvent text(std::string delta) { return {Text{std::move(delta)}}; }
  static TranslationStreamEvent textDone(std::int64_t count) { return {TextDone{count}}; }
  static TranslationStreamEvent completed(std::optional<std::string> snapshot,
                                          ResponseCompletionShape shape) {
    return {Completed{std::move(snapshot), std::move(shape)}};
  }
  static TranslationStreamEvent ignored() { return {Ignored{}}; }

  friend bool operator==(const TranslationStreamEvent&, const TranslationStreamEvent&) = default;
};

// Turns one server-sent event of a Responses-API stream into a TranslationStreamEvent. Pure; keeps nothing
// between events.
class ResponseEventDecoder {
 public:
  ResponseEventDecoder() = delete;

  // Throws StreamDecodingFailure for a malformed event, TranslationError refused / incomplete, or the
  // ProviderFailure of a failure the service reports inside the stream (mapped with the stream's status
  // and raw request identifier).
  static TranslationStreamEvent decode(const ServerSentEvent& event, std::optional<int> status,
                                       std::optional<std::string_view> requestID);

  // The same, reading every event with the general JSON reader. decode() reads the common events (text
  // deltas, events without action) with simdjson's on-demand reader and leaves the rest to this one;
  // both give the same result for every event.
  static TranslationStreamEvent decodeWithGeneralReader(const ServerSentEvent& event,
                                                        std::optional<int> status,
                                                        std::optional<std::string_view> requestID);
};

}  // namespace glossweave
