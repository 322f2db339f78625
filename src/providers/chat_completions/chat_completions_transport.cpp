#include "providers/chat_completions/chat_completions_transport.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/unicode.h"
#include "core/translation/translation_prompt_builder.h"
#include "providers/transport/http_chunk_reader.h"
#include "providers/transport/server_sent_event_parser.h"
#include "providers/transport/stream_closer.h"
#include "providers/transport/stream_decoding_failure.h"
#include "providers/wire/event_json.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

[[noreturn]] void fail(Kind kind) {
  throw ProviderFailure::plain(kind);
}

Task<TranslationResult> readStream(HTTPStreamResponse& stream, const HTTPRequest& request,
                                   const ChatCompletionsTransport::FailureMapper& failure,
                                   const TranslationTextHandler& onText) {
  co_await checkCancellation();
  const HTTPResponse& response = stream.response;
  if (!ProviderWire::sameOrigin(response.url, request.url)) fail(Kind::invalidResponse);

  if (response.statusCode < 200 || response.statusCode > 299) {
    std::string body;
    while (body.size() < ChatCompletionsTransport::kMaximumErrorBodyBytes) {
      co_await checkCancellation();
      auto chunk = co_await stream.chunks->next();
      if (!chunk) break;
      std::size_t room = ChatCompletionsTransport::kMaximumErrorBodyBytes - body.size();
      body.append(*chunk, 0, std::min(room, chunk->size()));
    }
    co_await checkCancellation();
    throw failure(response.statusCode, body, &response);
  }

  if (!acceptsEventStreamContentType(response)) fail(Kind::invalidResponse);

  ServerSentEventParser parser(ChatCompletionsTransport::kMaximumFrameBytes);
  ChatCompletionAccumulator accumulator;
  std::size_t reportedBytes = 0;
  std::span<const ServerSentEvent> events;
  bool finished = false;
  while (!finished) {
    co_await checkCancellation();
    auto batch = co_await stream.chunks->nextBatch();
    if (!batch) break;
    // The batch's chunks reach the parser one at a time (see takeFirstChunk).
    std::string_view rest = *batch;
    while (!finished && !rest.empty()) {
      try {
        events = parser.read(takeFirstChunk(rest));
      } catch (const StreamDecodingFailure&) {
        fail(Kind::invalidResponse);
      }
      for (const ServerSentEvent& event : events) {
        co_await checkCancellation();
        if (unicode::trimWhitespaceAndNewlines(event.data) == "[DONE]") {
          finished = true;
          break;
        }
        if (event.data.size() > ChatCompletionsTransport::kMaximumEventBytes) fail(Kind::invalidResponse);
        std::optional<bool> added = accumulator.tryConsume(event.data);
        if (!added) {
          auto document = json::Document::tryParse(event.data);
          if (!document || !document->root().is_object()) fail(Kind::invalidResponse);
          JsonValue object(std::make_shared<const json::Document>(std::move(*document)));
          if (object.contains("error") && !object["error"].isNull()) {
            throw failure(response.statusCode, event.data, &response);
          }
          added = accumulator.consume(object);
        }
        if (*added) {
          // The accumulated text only grows, so everything reported before stays unchanged.
          co_await onText(StreamedText(accumulator.text(), reportedBytes));
          reportedBytes = accumulator.text().size();
        }
      }
    }
  }
  co_await checkCancellation();
  if (!finished) {
    throw ProviderFailure(Kind::interrupted, std::nullopt, ProviderWire::requestID(&response), std::nullopt,
                          ProviderFailure::LimitScope::unknown);
  }
  co_return accumulator.result(ProviderWire::requestID(&response));
}

}  // namespace

bool acceptsEventStreamContentType(const HTTPResponse& response) {
  auto contentType = response.value("Content-Type");
  if (!contentType) return true;
  std::string lowered = unicode::toLower(*contentType);
  std::string_view rest = lowered;
  // The first non-empty piece before a ";".
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) return unicode::trimWhitespaceAndNewlines(piece) == "text/event-stream";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool ChatCompletionAccumulator::consume(const JsonValue& event) {
  if (const std::string* model = event["model"].string()) modelID_ = ProviderWire::safeIdentifier(*model);
  if (const std::string* id = event["id"].string()) responseID_ = ProviderWire::safeIdentifier(*id);
  if (JsonValue usage = event["usage"]; usage.isObject()) {
    RequestUsage figures;
    figures.inputTokens = ProviderWire::integer(usage["prompt_tokens"]);
    figures.outputTokens = ProviderWire::integer(usage["completion_tokens"]);
    figures.costUSD = ProviderWire::decimal(usage["cost"]);
    if (figures.costUSD && figures.costUSD->isNegative()) figures.costUSD.reset();
    usage_ = std::move(figures);
  }

  JsonValue choices = event["choices"];
  ProviderWire::requireArrayOfObjects(choices);
  if (choices.size() == 0) return false;
  if (choices.size() > 1) fail(Kind::invalidResponse);
  JsonValue choice = choices.at(0);
  if (choice.contains("index")) {
    auto index = ProviderWire::integer(choice["index"]);
    if (!index || *index != 0) fail(Kind::invalidResponse);
  }

  bool added = false;
  if (JsonValue delta = choice["delta"]; delta.isObject()) {
    if (const std::string* refusal = delta["refusal"].string(); refusal && !refusal->empty())
      fail(Kind::refused);
    if (JsonValue toolCalls = delta["tool_calls"]; !toolCalls.isAbsentOrNull()) {
      if (!toolCalls.isArray() || toolCalls.size() > 0) fail(Kind::invalidResponse);
    }
    if (!delta["function_call"].isAbsentOrNull()) fail(Kind::invalidResponse);
    if (JsonValue content = delta["content"]; !content.isAbsentOrNull()) {
      const std::string* piece = content.string();
      if (!piece) fail(Kind::invalidResponse);
      if (stopped_ && !piece->empty()) fail(Kind::invalidResponse);
      text_ += *piece;
      if (text_.size() > maximumTextBytes_) fail(Kind::invalidResponse);
      added = !piece->empty();
    }
  }

  if (const std::string* reason = choice["finish_reason"].string()) {
    if (*reason == "stop") {
      stopped_ = true;
    } else if (*reason == "length") {
      fail(Kind::incomplete);
    } else if (*reason == "content_filter") {
      fail(Kind::refused);
    } else if (*reason == "error") {
      fail(Kind::unavailable);
    } else {
      fail(Kind::invalidResponse);
    }
  }
  return added;
}

namespace {

using namespace event_json;

// Marks a key as read; false when it was read before (the general reader keeps the last of repeated
// keys, so such an event is left to it).
bool firstTime(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

// Reads a value that may only be null for the fast path.
bool readNull(value v) {
  json_type type;
  bool null = false;
  return v.type().get(type) == simdjson::SUCCESS && type == json_type::null &&
         v.is_null().get(null) == simdjson::SUCCESS && null;
}

// What the fast path takes from the one choice of an event.
struct FastChoice {
  bool index = false, delta = false, finishReason = false;
  bool content = false, refusal = false, toolCalls = false, functionCall = false;
  std::optional<std::string_view> text;  // the delta's content when it is a string
  bool stops = false;
};

// Reads a "delta" object; false leaves the event to the general reader.
bool readDelta(value v, FastChoice& choice) {
  json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type == json_type::null) return readNull(v);
  if (type != json_type::object) return false;
  object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  for (auto member : members) {
    field f;
    std::string_view key;
    if (std::move(member).get(f) != simdjson::SUCCESS || f.unescaped_key().get(key) != simdjson::SUCCESS)
      return false;
    value item = f.value();
    if (key == "content") {
      if (!firstTime(choice.content) || item.type().get(type) != simdjson::SUCCESS) return false;
      if (type == json_type::null) {
        if (!readNull(item)) return false;
      } else {
        std::string_view text;
        if (type != json_type::string || item.get_string().get(text) != simdjson::SUCCESS) return false;
        choice.text = text;
      }
    } else if (key == "refusal") {
      // A non-empty refusal string fails; every other value is ignored.
      if (!firstTime(choice.refusal) || item.type().get(type) != simdjson::SUCCESS) return false;
      if (type == json_type::string) {
        std::string_view text;
        if (item.get_string().get(text) != simdjson::SUCCESS || !text.empty()) return false;
      } else if (!skipChecked(item)) {
        return false;
      }
    } else if (key == "tool_calls") {
      // Null or an empty array.
      if (!firstTime(choice.toolCalls) || item.type().get(type) != simdjson::SUCCESS) return false;
      if (type == json_type::null) {
        if (!readNull(item)) return false;
      } else {
        simdjson::ondemand::array elements;
        if (type != json_type::array || item.get_array().get(elements) != simdjson::SUCCESS) return false;
        for (auto element : elements) {
          (void)element;
          return false;
        }
      }
    } else if (key == "function_call") {
      if (!firstTime(choice.functionCall) || !readNull(item)) return false;
    } else if (!skipChecked(item)) {
      return false;
    }
  }
  return true;
}

// Reads the one choice object; false leaves the event to the general reader.
bool readChoice(value v, FastChoice& choice) {
  object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  for (auto member : members) {
    field f;
    std::string_view key;
    if (std::move(member).get(f) != simdjson::SUCCESS || f.unescaped_key().get(key) != simdjson::SUCCESS)
      return false;
    value item = f.value();
    if (key == "index") {
      // The whole number 0 as the services write it; any other spelling is the general reader's.
      if (!firstTime(choice.index) || numberText(item) != "0") return false;
    } else if (key == "delta") {
      if (!firstTime(choice.delta) || !readDelta(item, choice)) return false;
    } else if (key == "finish_reason") {
      // "stop" or no reason; another reason fails, and a value that is no string is ignored.
      json_type type;
      if (!firstTime(choice.finishReason) || item.type().get(type) != simdjson::SUCCESS) return false;
      if (type == json_type::string) {
        std::string_view reason;
        if (item.get_string().get(reason) != simdjson::SUCCESS || reason != "stop") return false;
        choice.stops = true;
      } else if (!skipChecked(item)) {
        return false;
      }
    } else if (!skipChecked(item)) {
      return false;
    }
  }
  return true;
}

// A top-level "model" or "id": the string, or nothing for any other value (which consume() ignores).
bool readIdentifier(value v, bool& seen, std::optional<std::string_view>& text) {
  json_type type;
  if (!firstTime(seen) || v.type().get(type) != simdjson::SUCCESS) return false;
  if (type != json_type::string) return skipChecked(v);
  std::string_view read;
  if (v.get_string().get(read) != simdjson::SUCCESS) return false;
  text = read;
  return true;
}

}  // namespace

std::optional<bool> ChatCompletionAccumulator::tryConsume(std::string_view eventText) {
  document doc;
  object top;
  if (event_json::parse(eventText).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(top) != simdjson::SUCCESS)
    return std::nullopt;

  bool seenError = false, seenModel = false, seenID = false, seenUsage = false, seenChoices = false;
  std::optional<std::string_view> model, id;
  std::size_t choiceCount = 0;
  FastChoice choice;
  for (auto member : top) {
    field f;
    std::string_view key;
    if (std::move(member).get(f) != simdjson::SUCCESS || f.unescaped_key().get(key) != simdjson::SUCCESS)
      return std::nullopt;
    value item = f.value();
    if (key == "error") {
      // Only a null "error" is no error report.
      if (!firstTime(seenError) || !readNull(item)) return std::nullopt;
    } else if (key == "model") {
      if (!readIdentifier(item, seenModel, model)) return std::nullopt;
    } else if (key == "id") {
      if (!readIdentifier(item, seenID, id)) return std::nullopt;
    } else if (key == "usage") {
      // A usage object comes once, at the end: its numbers are the general reader's.
      json_type type;
      if (!firstTime(seenUsage) || item.type().get(type) != simdjson::SUCCESS || type == json_type::object ||
          !skipChecked(item))
        return std::nullopt;
    } else if (key == "choices") {
      simdjson::ondemand::array elements;
      json_type type;
      if (!firstTime(seenChoices) || item.type().get(type) != simdjson::SUCCESS || type != json_type::array ||
          item.get_array().get(elements) != simdjson::SUCCESS)
        return std::nullopt;
      for (auto element : elements) {
        value entry;
        if (std::move(element).get(entry) != simdjson::SUCCESS ||
            entry.type().get(type) != simdjson::SUCCESS || type != json_type::object || ++choiceCount > 1 ||
            !readChoice(entry, choice))
          return std::nullopt;
      }
    } else if (!skipChecked(item)) {
      return std::nullopt;
    }
  }
  if (!event_json::atEnd(doc) || !seenChoices) return std::nullopt;
  // Failures are the general reader's, so nothing has changed when one is due.
  if (choice.text && !choice.text->empty() &&
      (stopped_ || text_.size() + choice.text->size() > maximumTextBytes_))
    return std::nullopt;

  // Services repeat the same model and id in every event: only a new value is checked and copied.
  if (model && modelID_ != *model) modelID_ = ProviderWire::safeIdentifier(*model);
  if (id && responseID_ != *id) responseID_ = ProviderWire::safeIdentifier(*id);
  if (choiceCount == 0) return false;
  bool added = false;
  if (choice.text) {
    text_.append(*choice.text);
    added = !choice.text->empty();
  }
  if (choice.stops) stopped_ = true;
  return added;
}

TranslationResult ChatCompletionAccumulator::result(std::optional<std::string> requestID) const {
  if (!stopped_) fail(Kind::interrupted);
  if (unicode::isBlank(text_)) fail(Kind::invalidResponse);
  return TranslationResult{text_, modelID_, requestID ? std::move(requestID) : responseID_, usage_};
}

void ChatCompletionsTransport::requireOfferedModel(const ProviderInferenceRequest& request,
                                                   std::string_view providerID) {
  const ModelDescriptor& model = request.model;
  if (model.reference.providerID.rawValue != providerID || !model.supportsText) {
    fail(Kind::invalidConfiguration);
  }
  bool offered = false;
  for (const auto& option : model.reasoningOptions)
    offered = offered || option.id == request.reasoningOptionID;
  if (!offered) fail(Kind::invalidConfiguration);
}

std::string ChatCompletionsTransport::body(const ProviderInferenceRequest& request,
                                           const json::Json& additions) {
  json::Json messages = json::Json::array();
  messages.push_back({{"role", "system"}, {"content", std::string(TranslationPromptBuilder::instructions)}});
  for (const PromptMessage& message : TranslationPromptBuilder::messages(request)) {
    messages.push_back({{"role", message.role}, {"content", message.content}});
  }
  json::Json object = json::Json::object();
  object["model"] = request.modelID();
  object["messages"] = std::move(messages);
  object["stream"] = true;
  object["stream_options"] = {{"include_usage", true}};
  if (additions.is_object()) {
    for (const auto& [key, value] : additions.items()) object[key] = value;
  }
  return json::write(object);
}

Task<TranslationResult> ChatCompletionsTransport::translate(HTTPRequest request, FailureMapper failure,
                                                            TranslationTextHandler onText) const {
  CancellationToken token = co_await currentCancellation();
  std::exception_ptr error;
  HTTPStreamResponse stream;
  try {
    stream = co_await transport_->openStream(request, std::nullopt);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (token.isCancelled()) throw CancelledError();
    std::rethrow_exception(ProviderWire::normalized(error));
  }

  std::optional<TranslationResult> result;
  {
    StreamCloser closer(stream.cancel);
    CancellationRegistration registration = token.onCancel(stream.cancel);
    try {
      result = co_await readStream(stream, request, failure, onText);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    if (token.isCancelled()) throw CancelledError();
    std::rethrow_exception(ProviderWire::normalized(error));
  }
  co_return std::move(*result);
}

Task<TranslationResult> ChatCompletionsTransport::send(std::string url, ProviderWire::ApiKeyProvider apiKey,
                                                       ProviderInferenceRequest request, json::Json additions,
                                                       FailureMapper failure,
                                                       TranslationTextHandler onText) const {
  HTTPRequest httpRequest = co_await ProviderWire::authorizedRequest(std::move(url), std::move(apiKey));
  httpRequest.method = "POST";
  httpRequest.setValue("application/json", "Content-Type");
  httpRequest.setValue("text/event-stream", "Accept");
  httpRequest.body = body(request, additions);
  co_return co_await translate(std::move(httpRequest), std::move(failure), std::move(onText));
}

}  // namespace glossweave
