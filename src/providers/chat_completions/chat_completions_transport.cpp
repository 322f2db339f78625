/*
 * Turns one translation request into a streamed chat-completions POST and reads the answer back
 * into a single text with model, identifier and usage. send() builds the request and hands it to
 * translate(), which opens the stream, ties its closing to scope and cancellation, and runs
 * readStream(). That loop cuts the bytes into events and offers them to the accumulator's fast
 * reader, tryConsume(), falling back to consume() when the fast one declines; both update the same
 * accumulated state. A good answer needs a "stop" reason as well as the "[DONE]" mark, after which
 * result() assembles the outcome.
 */
#include "providers/chat_completions/chat_completions_transport.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/unicode.h"
#include "core/translation/translation_prompt_builder.h"
#include "providers/transport/server_sent_event_parser.h"
#include "providers/transport/stream_closer.h"
#include "providers/transport/stream_decoding_failure.h"
#include "providers/wire/event_json.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

// With a smaller reserve, tryConsume() could no longer let simdjson read ahead past an event's end
// in place and would need a copy of each event, so the build stops if the two constants drift
// apart.
static_assert(ServerSentEventParser::kDataSpareBytes >= simdjson::SIMDJSON_PADDING);

using Kind = ProviderFailure::Kind;

[[noreturn]] void fail(Kind kind) {
  throw ProviderFailure::plain(kind);
}

// The parameters are references that this coroutine uses across its suspensions, so they must
// outlive it. translate() ensures that by awaiting it while holding them in its own frame.
Task<TranslationResult> readStream(HTTPStreamResponse& stream, const HTTPRequest& request,
                                   const ChatCompletionsTransport::FailureMapper& failure,
                                   const TranslationTextHandler& onText) {
  co_await checkCancellation();
  const HTTPResponse& response = stream.response;
  // Checked before the status and the body, so an answer that came from another origin, as after a
  // redirect, can neither supply text nor reach the failure mapper.
  if (!ProviderWire::sameOrigin(response.url, request.url)) fail(Kind::invalidResponse);

  if (response.statusCode < 200 || response.statusCode > 299) {
    std::string body;
    while (body.size() < ChatCompletionsTransport::kMaximumErrorBodyBytes) {
      co_await checkCancellation();
      auto chunk = co_await stream.chunks->next();
      if (!chunk) break;
      // Cuts the last chunk to fit: with 65,000 bytes held, a chunk of 1,000 adds only 536, and
      // the loop ends at 65,536.
      std::size_t room = ChatCompletionsTransport::kMaximumErrorBodyBytes - body.size();
      body.append(*chunk, 0, std::min(room, chunk->size()));
    }
    co_await checkCancellation();
    throw failure(response.statusCode, body, &response);
  }

  if (!acceptsEventStreamContentType(response)) fail(Kind::invalidResponse);

  ServerSentEventParser parser(ChatCompletionsTransport::kMaximumFrameBytes);
  ChatCompletionAccumulator accumulator;
  // Length of the text at the last report. After "Hel" and then "lo", the second report carries
  // "Hello" with 3, the part the handler has already been given.
  std::size_t reportedBytes = 0;
  std::span<const ServerSentEvent> events;
  bool finished = false;
  TurnPacer pacer;
  while (!finished) {
    co_await checkCancellation();
    auto batch = co_await stream.chunks->nextBatch();
    // The stream ended without "[DONE]": `finished` stays false, and the check after the loop
    // turns that into an interruption.
    if (!batch) break;
    // The whole batch in one call; the events before a malformed line are handled before it fails,
    // as when the lines come one at a time.
    const auto readEvents = [&parser](std::string_view bytes) {
      try {
        return parser.readUpToFailure(bytes);
      } catch (const StreamDecodingFailure&) {
        fail(Kind::invalidResponse);
      }
    };
    events = readEvents(*batch);
    for (const ServerSentEvent& event : events) {
      co_await checkCancellation();
      // An event object starts with "{", so it cannot be the end mark; only other data is trimmed.
      const bool eventObject = !event.data.empty() && event.data.front() == '{';
      if (!eventObject && unicode::trimWhitespaceAndNewlines(event.data) == "[DONE]") {
        // Whatever follows the end mark in this batch is ignored, and no further batch is
        // requested.
        finished = true;
        break;
      }
      if (event.data.size() > ChatCompletionsTransport::kMaximumEventBytes) fail(Kind::invalidResponse);
      // The parser leaves room past the data for simdjson's reading ahead, so it is read in place.
      std::optional<bool> added = accumulator.tryConsume(event.data, event.data.capacity());
      // Declining has left the accumulator untouched, so the same event can be read again from its
      // start without text being added twice.
      if (!added) {
        auto document = json::Document::tryParse(event.data);
        if (!document || !document->root().is_object()) fail(Kind::invalidResponse);
        JsonValue object(std::make_shared<const json::Document>(std::move(*document)));
        // A service can report an error after a 2xx head. The mapper then receives that successful
        // status with the event's data as the body, so the status alone does not tell it what went
        // wrong.
        if (object.contains("error") && !object["error"].isNull()) {
          throw failure(response.statusCode, event.data, &response);
        }
        added = accumulator.consume(object);
      }
      // Events that bring only a role, an identifier or usage add no text and cause no report.
      if (*added) {
        // The accumulated text only grows, so everything reported before stays unchanged.
        co_await onText(StreamedText(accumulator.text(), reportedBytes));
        reportedBytes = accumulator.text().size();
      }
    }
    if (!finished) readEvents({});  // throws the failure after the last event, if there was one
    // The interface (a key, a signal, the view's frames) has its turn between batches once they held
    // it for a slice, however fast they arrive.
    if (!finished && pacer.due()) co_await pacer.yield();
  }
  co_await checkCancellation();
  // A "stop" reason alone is not enough: without the end mark the answer fails here, even if its
  // text looks complete.
  if (!finished) {
    throw ProviderFailure(Kind::interrupted, std::nullopt, ProviderWire::requestID(&response), std::nullopt,
                          ProviderFailure::LimitScope::unknown);
  }
  co_return accumulator.result(ProviderWire::requestID(&response));
}

}  // namespace

// Compares in lower case: "Text/Event-Stream; charset=utf-8" yields the piece "text/event-stream"
// and passes. An absent header passes too, but one that is empty or holds only semicolons runs out
// of pieces and fails.
bool acceptsEventStreamContentType(const HTTPResponse& response) {
  auto contentType = response.value("Content-Type");
  if (!contentType) return true;
  std::string lowered = unicode::toLower(*contentType);
  std::string_view rest = lowered;
  // The first non-empty piece before a ";".
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    // This piece decides alone, so "text/plain; text/event-stream" is refused.
    if (!piece.empty()) return unicode::trimWhitespaceAndNewlines(piece) == "text/event-stream";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Applies the event while reading it: model, identifier and usage are stored before the choice is
// checked, and text is appended before its limit is tested. After a throw the state may be half
// updated, so the accumulator must not be fed further; readStream() ensures that by letting the
// failure through.
bool ChatCompletionAccumulator::consume(const JsonValue& event) {
  if (const std::string* model = event["model"].string()) modelID_ = ProviderWire::safeIdentifier(*model);
  if (const std::string* id = event["id"].string()) responseID_ = ProviderWire::safeIdentifier(*id);
  // A usage object replaces the earlier one whole, so a figure missing from the later object is
  // not carried over.
  if (JsonValue usage = event["usage"]; usage.isObject()) {
    RequestUsage figures;
    figures.inputTokens = ProviderWire::integer(usage["prompt_tokens"]);
    figures.outputTokens = ProviderWire::integer(usage["completion_tokens"]);
    figures.costUSD = ProviderWire::decimal(usage["cost"]);
    // A negative cost is dropped on its own; the token counts beside it stay.
    if (figures.costUSD && figures.costUSD->isNegative()) figures.costUSD.reset();
    usage_ = std::move(figures);
  }

  JsonValue choices = event["choices"];
  ProviderWire::requireArrayOfObjects(choices);
  // An event may carry no choice, as the closing usage event does: {"choices":[],"usage":{...}}
  // has stored its figures by now and adds no text.
  if (choices.size() == 0) return false;
  if (choices.size() > 1) fail(Kind::invalidResponse);
  JsonValue choice = choices.at(0);
  // A missing index is accepted, but one that is present must read as 0, since only a single
  // choice is followed.
  if (choice.contains("index")) {
    auto index = ProviderWire::integer(choice["index"]);
    if (!index || *index != 0) fail(Kind::invalidResponse);
  }

  bool added = false;
  if (JsonValue delta = choice["delta"]; delta.isObject()) {
    if (const std::string* refusal = delta["refusal"].string(); refusal && !refusal->empty())
      fail(Kind::refused);
    // Null and an empty list pass; a single entry fails, because the result has no place for a
    // tool call.
    if (JsonValue toolCalls = delta["tool_calls"]; !toolCalls.isAbsentOrNull()) {
      if (!toolCalls.isArray() || toolCalls.size() > 0) fail(Kind::invalidResponse);
    }
    if (!delta["function_call"].isAbsentOrNull()) fail(Kind::invalidResponse);
    if (JsonValue content = delta["content"]; !content.isAbsentOrNull()) {
      const std::string* piece = content.string();
      if (!piece) fail(Kind::invalidResponse);
      // `stopped_` is set further down, after the content, so one event may bring both the last
      // text and "stop". Content in later events has to be empty.
      if (stopped_ && !piece->empty()) fail(Kind::invalidResponse);
      text_ += *piece;
      // Reaching the limit exactly is allowed; one byte more fails.
      if (text_.size() > maximumTextBytes_) throw ProviderFailure::textTooLong();
      added = !piece->empty();
    }
  }

  // Null, the usual value while text is still arriving, is not a string and passes. An empty
  // string is one, and ends in `invalidResponse`.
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
bool readNull(value& v) {
  json_type type;
  bool null = false;
  // On-demand's type() goes by the first character, so the literal itself still has to be read: a
  // malformed `nope` has the type null and is turned down by is_null().
  return v.type().get(type) == simdjson::SUCCESS && type == json_type::null &&
         v.is_null().get(null) == simdjson::SUCCESS && null;
}

// Reads the string `v` (its type already read as a string): in place in an event without escapes,
// unescaped otherwise.
bool readString(value& v, bool plain, std::string_view& text) {
  if (plain) return readPlainString(v, text);
  return v.get_string().get(text) == simdjson::SUCCESS;
}

// What the fast path takes from the one choice of an event.
struct FastChoice {
  // These flags record that a key was seen, whatever its value, so that a repeat can be detected.
  // `text` is a view, not a copy, and has to be copied out before the next event is parsed.
  bool index = false, delta = false, finishReason = false;
  bool content = false, refusal = false, toolCalls = false, functionCall = false;
  std::optional<std::string_view> text;  // the delta's content when it is a string
  bool stops = false;
};

// Keys are told apart by their first byte, then compared whole once.
enum class DeltaKey { other, content, refusal, toolCalls, functionCall };
enum class ChoiceKey { other, index, delta, finishReason };
// Keys that map to `other` are skipped over, so fields this reader does not know keep an event on
// the fast path.
enum class EventKey { other, error, model, id, usage, choices };

// "role" shows both steps: its 'r' selects the comparison with "refusal", which fails, so it
// counts as `other`.
DeltaKey deltaKey(const MemberKey& key) {
  switch (key.first()) {
    case 'c':
      return key.is("content") ? DeltaKey::content : DeltaKey::other;
    case 'r':
      return key.is("refusal") ? DeltaKey::refusal : DeltaKey::other;
    case 't':
      return key.is("tool_calls") ? DeltaKey::toolCalls : DeltaKey::other;
    case 'f':
      return key.is("function_call") ? DeltaKey::functionCall : DeltaKey::other;
    default:
      return DeltaKey::other;
  }
}

ChoiceKey choiceKey(const MemberKey& key) {
  switch (key.first()) {
    case 'i':
      return key.is("index") ? ChoiceKey::index : ChoiceKey::other;
    case 'd':
      return key.is("delta") ? ChoiceKey::delta : ChoiceKey::other;
    case 'f':
      return key.is("finish_reason") ? ChoiceKey::finishReason : ChoiceKey::other;
    default:
      return ChoiceKey::other;
  }
}

EventKey eventKey(const MemberKey& key) {
  switch (key.first()) {
    case 'e':
      return key.is("error") ? EventKey::error : EventKey::other;
    case 'm':
      return key.is("model") ? EventKey::model : EventKey::other;
    case 'i':
      return key.is("id") ? EventKey::id : EventKey::other;
    case 'u':
      return key.is("usage") ? EventKey::usage : EventKey::other;
    case 'c':
      return key.is("choices") ? EventKey::choices : EventKey::other;
    default:
      return EventKey::other;
  }
}

// Reads a "delta" object; false leaves the event to the general reader.
bool readDelta(value& v, bool plain, FastChoice& choice) {
  json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  // A null delta counts as one without members, as in consume(). That method ignores other
  // non-objects as well, but here they are declined and left to it.
  if (type == json_type::null) return readNull(v);
  if (type != json_type::object) return false;
  object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  MemberKey key;
  for (auto member : members) {
    field f;
    if (std::move(member).get(f) != simdjson::SUCCESS || !key.read(f, plain)) return false;
    value item = f.value();
    switch (deltaKey(key)) {
      case DeltaKey::content:
        if (!firstTime(choice.content) || item.type().get(type) != simdjson::SUCCESS) return false;
        if (type == json_type::null) {
          if (!readNull(item)) return false;
        } else {
          std::string_view text;
          if (type != json_type::string || !readString(item, plain, text)) return false;
          choice.text = text;
        }
        break;
      case DeltaKey::refusal:
        // A non-empty refusal string fails; every other value is ignored.
        if (!firstTime(choice.refusal) || item.type().get(type) != simdjson::SUCCESS) return false;
        if (type == json_type::string) {
          std::string_view text;
          if (!readString(item, plain, text) || !text.empty()) return false;
        } else if (!skipValue(item, plain)) {
          return false;
        }
        break;
      case DeltaKey::toolCalls:
        // Null or an empty array.
        if (!firstTime(choice.toolCalls) || item.type().get(type) != simdjson::SUCCESS) return false;
        if (type == json_type::null) {
          if (!readNull(item)) return false;
        } else {
          simdjson::ondemand::array elements;
          if (type != json_type::array || item.get_array().get(elements) != simdjson::SUCCESS) return false;
          // The loop serves as the emptiness test: its first pass already means there is an entry,
          // and consume() then fails the event.
          for (auto element : elements) {
            (void)element;
            return false;
          }
        }
        break;
      case DeltaKey::functionCall:
        // consume() throws for a value that is not null, so the event is handed over instead of
        // failing here.
        if (!firstTime(choice.functionCall) || !readNull(item)) return false;
        break;
      case DeltaKey::other:
        if (!skipValue(item, plain)) return false;
        break;
    }
  }
  return true;
}

// Reads the one choice object; false leaves the event to the general reader.
bool readChoice(value& v, bool plain, FastChoice& choice) {
  object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  MemberKey key;
  for (auto member : members) {
    field f;
    if (std::move(member).get(f) != simdjson::SUCCESS || !key.read(f, plain)) return false;
    value item = f.value();
    switch (choiceKey(key)) {
      case ChoiceKey::index:
        // The whole number 0 as the services write it; any other spelling is the general reader's.
        if (!firstTime(choice.index) || !isPlainZero(item)) return false;
        break;
      case ChoiceKey::delta:
        if (!firstTime(choice.delta) || !readDelta(item, plain, choice)) return false;
        break;
      case ChoiceKey::finishReason: {
        // "stop" or no reason; another reason fails, and a value that is no string is ignored.
        json_type type;
        if (!firstTime(choice.finishReason) || item.type().get(type) != simdjson::SUCCESS) return false;
        if (type == json_type::string) {
          std::string_view reason;
          // With "length", for example, this returns false, and consume() reads the event again
          // and throws `incomplete`.
          if (!readString(item, plain, reason) || reason != "stop") return false;
          choice.stops = true;
        } else if (!skipValue(item, plain)) {
          return false;
        }
        break;
      }
      case ChoiceKey::other:
        if (!skipValue(item, plain)) return false;
        break;
    }
  }
  return true;
}

// Whether `stored` holds exactly `text`.
bool holds(const std::optional<std::string>& stored, std::string_view text) {
  return stored && stored->size() == text.size() &&
         std::memcmp(stored->data(), text.data(), text.size()) == 0;
}

// A top-level "model" or "id": the string, or nothing for any other value (which consume() ignores).
bool readIdentifier(value& v, bool plain, bool& seen, std::optional<std::string_view>& text) {
  json_type type;
  if (!firstTime(seen) || v.type().get(type) != simdjson::SUCCESS) return false;
  // `text` stays unset here, so the caller keeps the identifier it already had.
  if (type != json_type::string) return skipValue(v, plain);
  std::string_view read;
  if (!readString(v, plain, read)) return false;
  text = read;
  return true;
}

}  // namespace

// Works in two phases: the whole event is first read into locals, and members change only once
// nothing can make it decline any more. Keep each `return std::nullopt` ahead of the first
// assignment to a member, or the fallback to consume() would apply parts of an event twice.
std::optional<bool> ChatCompletionAccumulator::tryConsume(std::string_view eventText,
                                                          std::size_t readableBytes) {
  document doc;
  object top;
  if (event_json::parse(eventText, readableBytes).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(top) != simdjson::SUCCESS)
    return std::nullopt;

  // One scan of the whole event settles for all its keys and strings whether they can be taken as
  // they stand or need unescaping.
  const bool plain = hasNoEscapes(eventText);
  bool seenError = false, seenModel = false, seenID = false, seenUsage = false, seenChoices = false;
  std::optional<std::string_view> model, id;
  std::size_t choiceCount = 0;
  FastChoice choice;
  MemberKey key;
  for (auto member : top) {
    field f;
    if (std::move(member).get(f) != simdjson::SUCCESS || !key.read(f, plain)) return std::nullopt;
    value item = f.value();
    switch (eventKey(key)) {
      case EventKey::error:
        // Only a null "error" is no error report.
        if (!firstTime(seenError) || !readNull(item)) return std::nullopt;
        break;
      case EventKey::model:
        if (!readIdentifier(item, plain, seenModel, model)) return std::nullopt;
        break;
      case EventKey::id:
        if (!readIdentifier(item, plain, seenID, id)) return std::nullopt;
        break;
      case EventKey::usage: {
        // A usage object comes once, at the end: its numbers are the general reader's.
        json_type type;
        // A null usage, which services may send in every event before the last, is skipped here;
        // only an object gives up the fast path.
        if (!firstTime(seenUsage) || item.type().get(type) != simdjson::SUCCESS ||
            type == json_type::object || !skipValue(item, plain))
          return std::nullopt;
        break;
      }
      case EventKey::choices: {
        simdjson::ondemand::array elements;
        json_type type;
        if (!firstTime(seenChoices) || item.type().get(type) != simdjson::SUCCESS ||
            type != json_type::array || item.get_array().get(elements) != simdjson::SUCCESS)
          return std::nullopt;
        for (auto element : elements) {
          // The count goes up before the entry's members are read, so a second choice is declined
          // whatever it holds, and consume() then fails the event.
          value entry;
          if (std::move(element).get(entry) != simdjson::SUCCESS ||
              entry.type().get(type) != simdjson::SUCCESS || type != json_type::object || ++choiceCount > 1 ||
              !readChoice(entry, plain, choice))
            return std::nullopt;
        }
        break;
      }
      case EventKey::other:
        if (!skipValue(item, plain)) return std::nullopt;
        break;
    }
  }
  // On-demand parsing checks only what it has walked over, so anything trailing the closing brace
  // shows up only now. An event without "choices" is also left to consume() to judge.
  if (!event_json::atEnd(doc) || !seenChoices) return std::nullopt;
  // Failures are the general reader's, so nothing has changed when one is due.
  if (choice.text && !choice.text->empty() &&
      (stopped_ || text_.size() + choice.text->size() > maximumTextBytes_))
    return std::nullopt;

  // Services repeat the same model and id in every event: only a new value is checked and copied.
  if (model && !holds(modelID_, *model)) modelID_ = ProviderWire::safeIdentifier(*model);
  if (id && !holds(responseID_, *id)) responseID_ = ProviderWire::safeIdentifier(*id);
  // Model and id are stored by now, as consume() does for an event with an empty "choices".
  if (choiceCount == 0) return false;
  bool added = false;
  if (choice.text) {
    // The room was tested above. With a limit of 10 and 8 bytes held, a piece of 2 is appended
    // here, while one of 3 was declined and makes consume() throw.
    text_.append(*choice.text);
    added = !choice.text->empty();
  }
  if (choice.stops) stopped_ = true;
  return added;
}

// The missing stop is tested before the blank text, so an answer cut off before its first word
// counts as interrupted, not as invalid. The streamed identifier serves only when the response
// head gave none.
TranslationResult ChatCompletionAccumulator::result(std::optional<std::string> requestID) const {
  if (!stopped_) fail(Kind::interrupted);
  if (unicode::isBlank(text_)) fail(Kind::invalidResponse);
  return TranslationResult{text_, modelID_, requestID ? std::move(requestID) : responseID_, usage_};
}

// The chosen option must match one of the model's listed options, so a model that lists none fails
// for every request.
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
  // The fixed instructions come first, ahead of the messages built from the request.
  messages.push_back({{"role", "system"}, {"content", std::string(TranslationPromptBuilder::instructions)}});
  for (const PromptMessage& message : TranslationPromptBuilder::messages(request)) {
    messages.push_back({{"role", message.role}, {"content", message.content}});
  }
  json::Json object = json::Json::object();
  object["model"] = request.modelID();
  object["messages"] = std::move(messages);
  object["stream"] = true;
  // Asks the service for the token figures, which otherwise may not come with a streamed answer;
  // consume() picks them up.
  object["stream_options"] = {{"include_usage", true}};
  // Additions are applied last so that they win over the entries above. One named "stream" would
  // therefore replace the flag too, although readStream() can only read an event stream. A value
  // that is not an object, such as null, adds nothing.
  if (additions.is_object()) {
    for (const auto& [key, value] : additions.items()) object[key] = value;
  }
  return json::write(object);
}

Task<TranslationResult> ChatCompletionsTransport::translate(HTTPRequest request, FailureMapper failure,
                                                            TranslationTextHandler onText) const {
  // Taken before anything can fail, because both error paths below ask it whether the failure came
  // with a cancellation.
  CancellationToken token = co_await currentCancellation();
  std::exception_ptr error;
  HTTPStreamResponse stream;
  try {
    stream = co_await transport_->openStream(request, std::nullopt);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Cancelling can itself make the transport fail, so a cancelled task reports the cancellation
    // and not the error that came with it.
    if (token.isCancelled()) throw CancelledError();
    std::rethrow_exception(ProviderWire::normalized(error));
  }

  std::optional<TranslationResult> result;
  {
    // Leaving this block ends the exchange before the outcome is looked at, on success and on
    // failure alike. The registration is declared last and so is destroyed first, before the
    // closer.
    StreamCloser closer(stream.cancel);
    CancellationRegistration registration = token.onCancel(stream.cancel);
    try {
      result = co_await readStream(stream, request, failure, onText);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    // The same precedence as for opening: a stream cut short by cancelling would otherwise surface
    // as an interruption.
    if (token.isCancelled()) throw CancelledError();
    std::rethrow_exception(ProviderWire::normalized(error));
  }
  // Without an error, readStream() has returned a value, so the optional is filled. A cancellation
  // that arrives after that no longer discards the finished result.
  co_return std::move(*result);
}

Task<TranslationResult> ChatCompletionsTransport::send(std::string url, ProviderWire::ApiKeyProvider apiKey,
                                                       ProviderInferenceRequest request, json::Json additions,
                                                       FailureMapper failure,
                                                       TranslationTextHandler onText) const {
  // Awaited before the body is built, so a failure to get the key ends the call before a stream is
  // opened. It leaves here as thrown, without the normalizing that translate() applies to its own
  // errors.
  HTTPRequest httpRequest = co_await ProviderWire::authorizedRequest(std::move(url), std::move(apiKey));
  httpRequest.method = "POST";
  httpRequest.setValue("application/json", "Content-Type");
  httpRequest.setValue("text/event-stream", "Accept");
  httpRequest.body = body(request, additions);
  co_return co_await translate(std::move(httpRequest), std::move(failure), std::move(onText));
}

}  // namespace glossweave
