/*
 * Classifies one server-sent event of a response stream as text, a finished part, completion or
 * nothing of interest, and throws when the event reports a failure or is malformed. A quick
 * simdjson pass handles text deltas and events to ignore; whenever it gives no result, the general
 * reader decodes the same event from the start and decides on any error. For a completed response,
 * the output is first counted to find refusals and only then joined into the snapshot text. No
 * state is kept from one event to the next.
 */
#include "providers/chatgpt/response_event_decoder.h"

#include <memory>

#include "base/json.h"
#include "base/unicode.h"
#include "core/domain/translation_error.h"
#include "providers/chatgpt/service_failure.h"
#include "providers/transport/stream_decoding_failure.h"
#include "providers/wire/event_json.h"

namespace glossweave {
namespace {

// False also when "type" is missing or not a string, so callers need no separate check.
bool hasType(const JsonValue& value, std::string_view type) {
  const std::string* text = value["type"].string();
  return text && *text == type;
}

// Marked noreturn because callers rely on it to end the branch: without the throw, decoding would
// run on to the later type checks.
[[noreturn]] void throwServiceFailure(const JsonValue& body, std::optional<int> status,
                                      std::optional<std::string_view> requestID) {
  throw ChatGPTErrorMapper::failure(ServiceFailure::parse(body, status, requestID));
}

// The full output text of a completed response: the "output_text" parts of its "message" items, joined
// with nothing between them. An "output" that is not an array of objects counts as no output at all.
std::string snapshotText(const JsonValue& response) {
  JsonValue output = response["output"];
  if (!output.isArray()) return {};
  // All items are checked before any text is collected, so a malformed output yields no text
  // instead of a part of it.
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (!output.at(i).isObject()) return {};
  }
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    JsonValue item = output.at(i);
    if (!hasType(item, "message")) continue;
    JsonValue content = item["content"];
    if (!content.isArray()) continue;
    bool allObjects = true;
    for (std::size_t j = 0; j < content.size(); ++j) allObjects = allObjects && content.at(j).isObject();
    // A malformed content list costs only its own item; the other messages still contribute. Two
    // messages with parts "Hal", "lo" and "!" give "Hallo!".
    if (!allObjects) continue;
    for (std::size_t j = 0; j < content.size(); ++j) {
      JsonValue part = content.at(j);
      if (!hasType(part, "output_text")) continue;
      if (const std::string* partText = part["text"].string()) text += *partText;
    }
  }
  return text;
}

// The event types decode() acts on beyond text deltas; the fast path leaves them to the general reader.
bool isRareActionType(std::string_view type) {
  // Has to match the types handled in decodeWithGeneralReader: a type handled there but missing
  // here would be ignored by the fast path and never reach its branch.
  return type == "response.output_text.done" || type == "response.completed" || type == "response.failed" ||
         type == "response.incomplete" || type == "response.refusal.delta" ||
         type == "response.refusal.done" || type == "error";
}

// Decodes the common events (text deltas and the events the back-end ignores) with simdjson's
// on-demand reader; nothing for every other event, which the general reader then decodes.
std::optional<TranslationStreamEvent> decodeFast(const ServerSentEvent& event) {
  using namespace event_json;
  document doc;
  object top;
  if (parse(event.data).get(doc) != simdjson::SUCCESS || doc.get_object().get(top) != simdjson::SUCCESS)
    return std::nullopt;
  // Tracked apart from the values because a key with a non-string value counts as seen while its
  // value stays empty. A later repeat of that key must still send the event to the general reader.
  bool seenType = false, seenDelta = false;
  std::optional<std::string_view> type, delta;
  for (auto member : top) {
    field f;
    std::string_view key;
    if (std::move(member).get(f) != simdjson::SUCCESS || f.unescaped_key().get(key) != simdjson::SUCCESS)
      return std::nullopt;
    value item = f.value();
    bool* seen = key == "type" ? &seenType : key == "delta" ? &seenDelta : nullptr;
    if (seen == nullptr) {
      if (!skipChecked(item, false)) return std::nullopt;
      continue;
    }
    // The general reader keeps the last of repeated keys: leave such an event to it.
    if (*seen) return std::nullopt;
    *seen = true;
    json_type kind;
    if (item.type().get(kind) != simdjson::SUCCESS) return std::nullopt;
    // A "type" that is not a string is treated as missing, so the event name can take its place
    // below; a "delta" that is not a string ends in the fallback for a missing delta.
    if (kind != json_type::string) {
      if (!skipChecked(item, false)) return std::nullopt;
      continue;
    }
    std::string_view text;
    if (item.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    (key == "type" ? type : delta) = text;
  }
  // Anything left after the object means the data is not one JSON document, so the general reader
  // gets to judge it.
  if (!event_json::atEnd(doc)) return std::nullopt;

  std::string_view resolved;
  if (type) {
    resolved = *type;
  } else if (event.name) {
    resolved = *event.name;
  } else {
    return TranslationStreamEvent::ignored();
  }
  if (resolved == "response.output_text.delta") {
    // Not decided here: the general reader raises the missingTextDelta failure for this event.
    if (!delta) return std::nullopt;
    // Copied because the view points into memory owned by the JSON reader, which the returned
    // event must not depend on.
    return TranslationStreamEvent::text(std::string(*delta));
  }
  if (isRareActionType(resolved)) return std::nullopt;
  return TranslationStreamEvent::ignored();
}

}  // namespace

ResponseCompletionShape::ResponseCompletionShape(const JsonValue& response) {
  // Any other status leaves the field at "absent", so that value does not prove the response had
  // no status.
  if (const std::string* value = response["status"].string(); value && *value == "completed") {
    status = "completed";
  }
  JsonValue output = response["output"];
  if (output.isAbsent()) {
    outputField = OutputField::absent;
    return;
  }
  if (!output.isArray()) {
    outputField = OutputField::other;
    return;
  }
  outputField = OutputField::array;
  for (std::size_t i = 0; i < output.size(); ++i) {
    JsonValue item = output.at(i);
    // Each item also raises exactly one of the four kind counters, so those add up to outputItems.
    ++outputItems;
    if (!item.isObject()) {
      ++otherItems;
      continue;
    }
    const std::string* type = item["type"].string();
    if (type && *type == "message") {
      ++messageItems;
    } else if (type && *type == "reasoning") {
      ++reasoningItems;
    } else if (type && *type == "function_call") {
      ++functionCallItems;
    } else {
      ++otherItems;
    }
    // Looked at for every kind of item, not just messages, so a refusal part inside any item makes
    // the decoder refuse the response.
    JsonValue content = item["content"];
    if (!content.isArray()) continue;
    for (std::size_t j = 0; j < content.size(); ++j) {
      JsonValue part = content.at(j);
      // Equals the sum of text, refusal and other parts. A text part without a string "text" still
      // counts as a text part but adds no characters.
      ++contentParts;
      const std::string* partType = part.isObject() ? part["type"].string() : nullptr;
      if (partType && *partType == "output_text") {
        ++textParts;
        if (const std::string* text = part["text"].string()) {
          // Counts grapheme clusters, not bytes: a letter followed by a combining accent adds 1.
          textCharacters += static_cast<std::int64_t>(unicode::graphemeCount(*text));
        }
      } else if (partType && *partType == "refusal") {
        ++refusalParts;
      } else {
        ++otherContentParts;
      }
    }
  }
}

TranslationStreamEvent ResponseEventDecoder::decode(const ServerSentEvent& event, std::optional<int> status,
                                                    std::optional<std::string_view> requestID) {
  // This end marker is not JSON and has to be caught before parsing, or it would raise
  // invalidJSON.
  if (event.data == "[DONE]") return TranslationStreamEvent::ignored();
  if (std::optional<TranslationStreamEvent> decoded = decodeFast(event)) return std::move(*decoded);
  return decodeWithGeneralReader(event, status, requestID);
}

TranslationStreamEvent ResponseEventDecoder::decodeWithGeneralReader(
    const ServerSentEvent& event, std::optional<int> status, std::optional<std::string_view> requestID) {
  // Repeated because this method is public and can be called without going through decode.
  if (event.data == "[DONE]") return TranslationStreamEvent::ignored();

  std::optional<std::string_view> name;
  if (event.name) name = *event.name;
  auto document = json::Document::tryParse(event.data);
  // Unparsable data and bare scalars such as 5 are reported as invalidJSON, whereas an array
  // passes this test and becomes nonObjectJSON on the next check.
  if (!document || !(document->root().is_object() || document->root().is_array())) {
    throw StreamDecodingFailure(StreamFailureReason::invalidJSON, name);
  }
  if (!document->root().is_object()) throw StreamDecodingFailure(StreamFailureReason::nonObjectJSON, name);
  // Moves the document into shared ownership; the local one must not be read after this.
  JsonValue object(std::make_shared<const json::Document>(std::move(*document)));

  std::string type;
  // The type inside the data wins over the event's name; with neither, the event is ignored.
  if (const std::string* declared = object["type"].string()) {
    type = *declared;
  } else if (event.name) {
    type = *event.name;
  } else {
    return TranslationStreamEvent::ignored();
  }

  if (type == "response.output_text.delta") {
    const std::string* delta = object["delta"].string();
    // Only a missing or non-string delta fails; an empty string is a valid delta.
    if (!delta) throw StreamDecodingFailure(StreamFailureReason::missingTextDelta, type);
    return TranslationStreamEvent::text(*delta);
  }
  if (type == "response.output_text.done") {
    const std::string* text = object["text"].string();
    return TranslationStreamEvent::textDone(text ? static_cast<std::int64_t>(unicode::graphemeCount(*text))
                                                 : 0);
  }
  if (type == "response.completed") {
    JsonValue response = object["response"];
    if (!response.isObject())
      throw StreamDecodingFailure(StreamFailureReason::missingCompletedResponse, type);
    // The status is optional, but if the key is present it must be the string "completed"; a null
    // value fails too.
    if (response.contains("status")) {
      const std::string* responseStatus = response["status"].string();
      if (!responseStatus || *responseStatus != "completed") {
        throw StreamDecodingFailure(StreamFailureReason::invalidCompletedStatus, type);
      }
    }
    ResponseCompletionShape shape(response);
    // Tested before the text is gathered, so one refusal part outweighs any text in the same
    // response.
    if (shape.refusalParts > 0) throw TranslationError(TranslationError::Code::refused);
    std::string text = snapshotText(response);
    std::optional<std::string> snapshot;
    // A blank text is left out so that readResponses falls back to the deltas it collected.
    if (!unicode::isBlank(text)) snapshot = std::move(text);
    return TranslationStreamEvent::completed(std::move(snapshot), std::move(shape));
  }
  if (type == "response.failed") {
    // A failure without a response object still maps, by the status alone.
    JsonValue response = object["response"];
    throwServiceFailure(response.isObject() ? response : JsonValue(), status, requestID);
  }
  if (type == "response.incomplete") throw TranslationError(TranslationError::Code::incomplete);
  if (type == "response.refusal.delta" || type == "response.refusal.done") {
    throw TranslationError(TranslationError::Code::refused);
  }
  // Here the event object itself is the error body, while a failed response carries it in the
  // nested "response" object.
  if (type == "error") throwServiceFailure(object, status, requestID);
  // Unknown types end here without an error, so an event type this code does not know cannot break
  // a translation.
  return TranslationStreamEvent::ignored();
}

}  // namespace glossweave
