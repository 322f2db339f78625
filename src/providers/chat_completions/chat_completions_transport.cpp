#include "providers/chat_completions/chat_completions_transport.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/unicode.h"
#include "core/translation/translation_prompt_builder.h"
#include "providers/transport/server_sent_event_parser.h"
#include "providers/transport/stream_closer.h"
#include "providers/transport/stream_decoding_failure.h"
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
  std::vector<ServerSentEvent> events;
  bool finished = false;
  while (!finished) {
    co_await checkCancellation();
    auto chunk = co_await stream.chunks->next();
    if (!chunk) break;
    events.clear();
    try {
      parser.append(*chunk, events);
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
      auto document = json::Document::tryParse(event.data);
      if (!document || !document->root().is_object()) fail(Kind::invalidResponse);
      JsonValue object(std::make_shared<const json::Document>(std::move(*document)));
      if (object.contains("error") && !object["error"].isNull()) {
        throw failure(response.statusCode, event.data, &response);
      }
      if (accumulator.consume(object)) {
        // The accumulated text only grows, so everything reported before stays unchanged.
        co_await onText(StreamedText(accumulator.text(), reportedBytes));
        reportedBytes = accumulator.text().size();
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
