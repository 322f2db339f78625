/*
 * Turns a translation request into a streamed HTTP call and reads the answer back as growing text,
 * and fetches the account's model catalogue over the same transport. Both paths obtain a fresh
 * bearer token in authorizedRequest, then run the transport inside a try block whose failures are
 * stored and passed through classified. For a translation, readResponses feeds network batches to
 * the event parser, hands each event to ResponseEventDecoder and reports text until a completed
 * event arrives. The members set in the constructor are only read afterwards, so calls share no
 * changing state here.
 */
#include "providers/chatgpt/chatgpt_provider_repository.h"

#include <chrono>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/cancellation.h"
#include "base/exception_as.h"
#include "base/json.h"
#include "base/secret_memory.h"
#include "base/unicode.h"
#include "core/domain/translation_error.h"
#include "core/translation/translation_policy.h"
#include "core/translation/translation_prompt_builder.h"
#include "providers/chat_completions/chat_completions_transport.h"
#include "providers/chatgpt/response_event_decoder.h"
#include "providers/chatgpt/service_failure.h"
#include "providers/transport/curl_translation_transport.h"
#include "providers/transport/http_chunk_reader.h"
#include "providers/transport/server_sent_event_parser.h"
#include "providers/transport/stream_closer.h"
#include "providers/transport/stream_decoding_failure.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

constexpr std::chrono::seconds kRequestTimeout{60};
constexpr std::int64_t kMaximumFrameBytes = 2'097'152;

// Removes every trailing slash, so "a//" becomes "a"; a string of slashes alone ends up empty.
std::string withoutTrailingSlash(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Errors from opening the stream or sending the catalogue request onwards, in the form callers see.
std::exception_ptr classified(std::exception_ptr error) {
  // Cancellation is tested first so that it keeps its own type and is not reported as a network
  // error by the last line.
  if (isCancellation(error)) return std::make_exception_ptr(CancelledError());
  // The failure's reason and event name are dropped here; callers see only invalidStream.
  if (exceptionAs<StreamDecodingFailure>(error)) {
    return std::make_exception_ptr(TranslationError(TranslationError::Code::invalidStream));
  }
  if (exceptionAs<TranslationError>(error) || exceptionAs<ProviderFailure>(error)) return error;
  // Whatever is not recognised above becomes a network error. That includes an unrelated exception
  // thrown by the onText handler, because readResponses awaits it inside the guarded block.
  return std::make_exception_ptr(TranslationError(TranslationError::Code::network));
}

// Throws the mapped failure of a non-2xx answer; a 2xx status passes.
void validate(const HTTPResponse& response, std::string_view errorData) {
  if (response.statusCode >= 200 && response.statusCode <= 299) return;
  // Stays a default JsonValue when the error body is not a JSON object, for instance an HTML page
  // or a body cut at the size limit. The mapping then has just the status and the request
  // identifier to go on.
  JsonValue body;
  if (auto document = json::Document::tryParse(errorData); document && document->root().is_object()) {
    body = JsonValue(std::make_shared<const json::Document>(std::move(*document)));
  }
  auto requestID = response.value("x-request-id");
  throw ChatGPTErrorMapper::failure(ServiceFailure::parse(body, response.statusCode, requestID));
}

// The request identifier a result carries: 1 to 128 printable ASCII bytes without spaces.
std::optional<std::string> sanitizedRequestID(const HTTPResponse& response) {
  auto value = response.value("x-request-id");
  // An unsuitable identifier is dropped instead of failing the translation: 128 bytes pass, 129
  // give no identifier.
  if (!value || value->empty() || value->size() > 128) return std::nullopt;
  for (unsigned char c : *value) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  return value;
}

// Returns only on a completed event; any other end is an exception. The stream and the handler are
// held by reference across suspensions, so the caller must keep both alive until the task
// finishes, as translate does by awaiting it in place.
Task<TranslationResult> readResponses(HTTPStreamResponse& stream, std::string modelID,
                                      std::size_t maximumTextBytes, const TranslationTextHandler& onText) {
  co_await checkCancellation();
  const HTTPResponse& response = stream.response;
  if (response.statusCode < 200 || response.statusCode > 299) {
    std::string body;
    // Reads just enough of an error answer to map it. With 65,000 bytes held and a 1,000-byte
    // chunk, room is 536, so 536 bytes are appended and the loop ends at 65,536.
    while (body.size() < ChatGPTProviderRepository::kMaximumErrorBodyBytes) {
      auto chunk = co_await stream.chunks->next();
      if (!chunk) break;
      std::size_t room = ChatGPTProviderRepository::kMaximumErrorBodyBytes - body.size();
      body.append(*chunk, 0, std::min(room, chunk->size()));
    }
    co_await checkCancellation();
    // The status is known to be outside 2xx here, so this call always throws and control never
    // reaches the event loop.
    validate(response, body);
  }
  // Checked after the status, so that an error answer with a JSON body is mapped as a service
  // failure and not reported as a wrong content type.
  if (!acceptsEventStreamContentType(response)) {
    throw StreamDecodingFailure(StreamFailureReason::unsupportedContentType);
  }
  std::optional<std::string> requestID = sanitizedRequestID(response);
  // The unfiltered identifier goes to the decoder for failures reported inside the stream; the
  // filtered one above goes into the result.
  std::optional<std::string> rawRequestID = response.value("x-request-id");

  ServerSentEventParser parser(kMaximumFrameBytes);
  std::string text;
  TurnPacer pacer;
  while (true) {
    co_await checkCancellation();
    auto batch = co_await stream.chunks->nextBatch();
    // The end of the stream leads to the interrupted error below, even if text has already been
    // reported, because only a completed event counts as success.
    if (!batch) break;
    // The batch's chunks reach the parser one at a time (see takeFirstChunk).
    std::string_view rest = *batch;
    while (!rest.empty()) {
      for (const ServerSentEvent& event : parser.read(takeFirstChunk(rest))) {
        TranslationStreamEvent decoded =
            ResponseEventDecoder::decode(event, response.statusCode, rawRequestID);
        if (auto* delta = std::get_if<TranslationStreamEvent::Text>(&decoded.value)) {
          // Taken before the append to mark where the new text starts. After "Hal" and then "lo",
          // the handler gets "Hallo" with 3 bytes already reported.
          const std::size_t reportedBytes = text.size();
          text += delta->delta;
          // Tested before the handler runs, so a delta that crosses the limit is never reported.
          // Text of exactly the maximum size still passes.
          if (text.size() > maximumTextBytes) {
            throw StreamDecodingFailure(StreamFailureReason::oversizedResult, "response.output_text.delta");
          }
          // The text only grows, so everything reported before stays unchanged.
          co_await onText(StreamedText(text, reportedBytes));
          // The handler may have taken a while or caused the cancellation itself, so the state is
          // checked again before the next event.
          co_await checkCancellation();
        } else if (auto* completed = std::get_if<TranslationStreamEvent::Completed>(&decoded.value)) {
          // The snapshot in the completed event takes precedence over the collected deltas. The
          // decoder leaves it empty when it would be blank, and the deltas then serve as the
          // result.
          std::string finalText = completed->snapshot ? *completed->snapshot : text;
          if (unicode::isBlank(finalText)) throw TranslationError(TranslationError::Code::emptyResult);
          co_await checkCancellation();
          // Leaves all the loops at once; events after the completed one are not decoded. Moving
          // modelID and requestID is fine because nothing runs after this.
          co_return TranslationResult{std::move(finalText), std::move(modelID), std::move(requestID),
                                      std::nullopt};
        }
      }
    }
    // The interface has its turn between batches once they held it for a slice, however fast they
    // arrive.
    if (pacer.due()) co_await pacer.yield();
  }
  co_await checkCancellation();
  throw TranslationError(TranslationError::Code::interrupted);
}

}  // namespace

std::string ChatGPTRequestEncoder::body(const ProviderInferenceRequest& request) {
  // Throws before any JSON is built, and since translate calls this first, an invalid request
  // never causes a token to be fetched.
  TranslationPolicy::validate(request);
  json::Json input = json::Json::array();
  for (const PromptMessage& message : TranslationPromptBuilder::messages(request)) {
    input.push_back({{"content", message.content}, {"role", message.role}});
  }
  json::Json object = json::Json::object();
  object["model"] = request.modelID();
  object["instructions"] = std::string(TranslationPromptBuilder::instructions);
  object["input"] = std::move(input);
  object["store"] = false;
  object["stream"] = true;
  // The automatic choice is expressed by leaving the field out; an option such as "low" is sent as
  // an object holding that effort.
  if (request.reasoningOptionID != ReasoningOption::kAutomaticID) {
    object["reasoning"] = {{"effort", request.reasoningOptionID}};
  }
  return json::write(object);
}

ChatGPTProviderRepository::ChatGPTProviderRepository(AccessTokenProvider accessToken,
                                                     std::shared_ptr<TranslationHTTPTransport> transport,
                                                     Endpoints endpoints, std::size_t maximumTextBytes)
    : accessToken_(std::move(accessToken)),
      transport_(std::move(transport)),
      endpoints_(std::move(endpoints)),
      maximumTextBytes_(maximumTextBytes) {
  // Must come before baseURL_ is built: an origin ending in a slash would otherwise produce a
  // double slash in front of "v1". The result ends in a slash, which authorizedRequest relies on.
  endpoints_.apiOrigin = withoutTrailingSlash(endpoints_.apiOrigin);
  endpoints_.webOrigin = withoutTrailingSlash(endpoints_.webOrigin);
  baseURL_ = endpoints_.apiOrigin + "/v1/";
}

// Chooses the reasoning options by exact identifier, also for models read from the service's
// catalogue. An identifier not listed here gets the automatic option alone.
ModelDescriptor ChatGPTProviderRepository::model(std::string modelID, std::string name) {
  static constexpr std::string_view kFullEfforts[] = {"automatic", "none",  "low", "medium",
                                                      "high",      "xhigh", "max"};
  // Differs from the full list only in lacking "none".
  static constexpr std::string_view kReducedEfforts[] = {"automatic", "low",   "medium",
                                                         "high",      "xhigh", "max"};
  std::vector<ReasoningOption> options;
  auto addAll = [&](auto& efforts) {
    for (std::string_view effort : efforts) options.push_back({std::string(effort), std::string(effort)});
  };
  if (modelID == "gpt-6-luna" || modelID == "gpt-6-sol") {
    addAll(kFullEfforts);
  } else if (modelID == "gpt-6-astra" || modelID == "gpt-6.1-sol") {
    addAll(kReducedEfforts);
  } else {
    options.push_back(ReasoningOption::automatic());
  }
  bool offersLow = false;
  for (const auto& option : options) offersLow = offersLow || option.id == "low";

  ModelDescriptor descriptor;
  // Moves modelID away, so the identifier comparisons have to stay above this line.
  descriptor.reference = ModelReference{ProviderID{std::string(providerID)}, std::move(modelID)};
  descriptor.name = std::move(name);
  descriptor.reasoningOptions = std::move(options);
  // Models with effort lists start at "low"; a model with the automatic option alone must default
  // to that, as the default has to be one of the options offered.
  descriptor.defaultReasoningOptionID = offersLow ? "low" : ReasoningOption::kAutomaticID;
  descriptor.charge = ModelCharge::subscription;
  descriptor.freeAccess = FreeModelAccess::unknown;
  descriptor.supportsText = true;
  return descriptor;
}

ProviderDescriptor ChatGPTProviderRepository::providerDescriptor(std::optional<std::string_view> webOrigin) {
  ProviderDescriptor descriptor;
  descriptor.id = ProviderID{std::string(providerID)};
  descriptor.name = "ChatGPT";
  descriptor.initialModel = model("gpt-6-luna", "GPT-6 Luna");
  // These entries use the identifier as their name too; only the initial model carries a separate
  // display name.
  for (const char* id : {"gpt-6-luna", "gpt-6-sol", "gpt-6-astra", "gpt-6.1-sol"}) {
    descriptor.knownModels.push_back(model(id, id));
  }
  // The origin is trimmed here as well because callers of this static method can pass one that
  // never went through the constructor.
  descriptor.usageURL =
      withoutTrailingSlash(std::string(webOrigin.value_or(ChatGPTEndpoints::kDefaultOrigin))) +
      "/settings/usage";
  descriptor.supportsFreeOnly = false;
  return descriptor;
}

ProviderDescriptor ChatGPTProviderRepository::descriptor() const {
  return providerDescriptor(endpoints_.webOrigin);
}

// The path is appended directly to baseURL_, so it must not begin with a slash. An error from the
// token provider leaves this method as it is, and both callers await it outside their try blocks
// to keep it out of classified.
Task<HTTPRequest> ChatGPTProviderRepository::authorizedRequest(std::string path) const {
  co_await checkCancellation();
  std::string token = co_await accessToken_();
  // Declared right after the token so that it is destroyed before the string on every way out,
  // including the throws below.
  const ScopedSecretWipe wipeToken(token);
  co_await checkCancellation();
  // A control byte would let the token end or extend the header it is written into.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F) throw ProviderFailure::plain(ProviderFailure::Kind::authentication);
  }
  HTTPRequest request(baseURL_ + path);
  request.timeoutInterval = kRequestTimeout;
  request.setValue("Bearer " + token, "Authorization");
  co_return request;
}

Task<TranslationResult> ChatGPTProviderRepository::translate(ProviderInferenceRequest request,
                                                             TranslationTextHandler onText) {
  if (request.model.reference.providerID.rawValue != providerID) {
    throw ProviderFailure::plain(ProviderFailure::Kind::invalidConfiguration);
  }
  // The body is built before the token is requested, so a rejected request fails without touching
  // the account session.
  std::string body = ChatGPTRequestEncoder::body(request);
  HTTPRequest httpRequest = co_await authorizedRequest("responses");
  httpRequest.method = "POST";
  httpRequest.setValue("application/json", "Content-Type");
  httpRequest.setValue("text/event-stream", "Accept");
  httpRequest.body = std::move(body);

  // Kept so that the error handling below can tell whether this task was cancelled, whatever
  // exception the transport raised as a consequence.
  CancellationToken token = co_await currentCancellation();
  std::exception_ptr error;
  HTTPStreamResponse stream;
  try {
    stream = co_await transport_->openStream(std::move(httpRequest), std::nullopt);
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<TranslationResult> result;
  if (!error) {
    // Order matters: locals are destroyed in reverse, so the cancellation registration goes first
    // and the closer last. The stream itself is declared outside this block and outlives both.
    StreamCloser closer(stream.cancel);
    // Lets a cancellation reach the stream while readResponses is suspended waiting for data,
    // where its own checks cannot run.
    CancellationRegistration registration = token.onCancel(stream.cancel);
    try {
      result = co_await readResponses(stream, request.modelID(), maximumTextBytes_, onText);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    // An aborted transfer can surface as an ordinary transport error; with the token cancelled, it
    // is reported as a cancellation instead.
    if (token.isCancelled()) throw CancelledError();
    std::rethrow_exception(classified(error));
  }
  // The result is set whenever no error was stored, because readResponses either returns a value
  // or throws.
  co_return std::move(*result);
}

// Returns at least one model or throws; an answer without visible models is the noModels error,
// which fetchModels handles.
Task<std::vector<ModelDescriptor>> ChatGPTProviderRepository::listModels() const {
  HTTPRequest request = co_await authorizedRequest("models");
  request.setValue("application/json", "Accept");
  CancellationToken token = co_await currentCancellation();
  std::exception_ptr error;
  std::vector<ModelDescriptor> models;
  try {
    HTTPDataResponse answer = co_await transport_->data(std::move(request));
    co_await checkCancellation();
    validate(answer.response, answer.body);

    auto document = json::Document::tryParse(answer.body);
    if (!document) throw TranslationError(TranslationError::Code::invalidCatalog);
    JsonValue catalog(std::make_shared<const json::Document>(std::move(*document)));
    JsonValue items = catalog["models"];
    if (!items.isArray()) throw TranslationError(TranslationError::Code::invalidCatalog);
    // Decoding is strict about types: every item an object, each known field a string or null.
    for (std::size_t i = 0; i < items.size(); ++i) {
      JsonValue item = items.at(i);
      if (!item.isObject()) throw TranslationError(TranslationError::Code::invalidCatalog);
      for (std::string_view key : {"slug", "display_name", "visibility"}) {
        JsonValue field = item[key];
        if (!field.isAbsentOrNull() && !field.isString()) {
          throw TranslationError(TranslationError::Code::invalidCatalog);
        }
      }
    }
    std::unordered_set<std::string> slugs;
    for (std::size_t i = 0; i < items.size(); ++i) {
      JsonValue item = items.at(i);
      const std::string* visibility = item["visibility"].string();
      // Comes before the slug and name checks, so a hidden item may lack both without failing the
      // catalogue. A missing or null visibility counts as hidden.
      if (!visibility || *visibility != "list") continue;
      const std::string* slug = item["slug"].string();
      const std::string* name = item["display_name"].string();
      if (!slug || slug->empty() || !name || unicode::isBlank(*name)) {
        throw TranslationError(TranslationError::Code::invalidCatalog);
      }
      // The first entry of a repeated slug wins: slugs a, b, a give two models, with the name from
      // the first a.
      if (!slugs.insert(*slug).second) continue;
      models.push_back(model(*slug, *name));
    }
    if (models.empty()) throw TranslationError(TranslationError::Code::noModels);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (token.isCancelled()) throw CancelledError();
    std::rethrow_exception(classified(error));
  }
  co_return models;
}

Task<ModelCatalogSnapshot> ChatGPTProviderRepository::fetchModels() {
  std::vector<ModelDescriptor> models;
  try {
    models = co_await listModels();
  } catch (const TranslationError& failure) {
    // An account without visible models is a valid, empty catalogue here; the list is still empty
    // because the assignment never took place. Other errors go on to the caller.
    if (failure.code() != TranslationError::Code::noModels) throw;
  }
  co_return ModelCatalogSnapshot{std::move(models), std::chrono::system_clock::now()};
}

Task<UsageReport> ChatGPTProviderRepository::fetchUsage(UsageQuery) {
  // Sends no request. The dereference relies on providerDescriptor setting usageURL every time.
  co_return UsageReport::externalOnly(*descriptor().usageURL);
}

ChatGPTProviderRepository::ChatGPTProviderRepository(AccessTokenProvider accessToken)
    : ChatGPTProviderRepository(std::move(accessToken), std::make_shared<CurlTranslationTransport>()) {}

}  // namespace glossweave
