/*
 * Feeds hand-written server-sent events and error bodies straight to the ChatGPT decoding classes,
 * with no network or executor involved. A decoded event ends in one of three ways: a value to
 * compare, a stream decoding failure that names what was malformed, or a translation error. Small
 * helpers run the decoder and turn the two thrown outcomes into optionals, so that tables of
 * inputs can be checked in a loop. The last tests bypass events and check how a parsed service
 * failure is turned into a failure kind, first by its code and then by its HTTP status.
 */
#include "providers/chatgpt/response_event_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/domain/translation_error.h"
#include "providers/chatgpt/service_failure.h"
#include "providers/transport/stream_decoding_failure.h"
#include "providers/wire/provider_test_support.h"

namespace glossweave {
namespace {

using testing::errorOf;
using testing::parseJson;
using Kind = ProviderFailure::Kind;

// Takes the data first because the name is often left out, while the aggregate below wants the
// name first. Without a name the decoder has only the JSON "type" to go by.
ServerSentEvent event(std::string data, std::optional<std::string> name = std::nullopt) {
  return ServerSentEvent{std::move(name), std::move(data)};
}

TranslationStreamEvent decode(const ServerSentEvent& e) {
  // Status and request ID are fixed here because the tests that use this helper do not look at
  // them.
  return ResponseEventDecoder::decode(e, 200, "req-1");
}

// Gives nullopt when decoding succeeds. An exception of an unrelated type is not caught and fails
// the calling test.
std::optional<StreamDecodingFailure> streamFailure(const ServerSentEvent& e) {
  try {
    decode(e);
  } catch (const StreamDecodingFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

std::optional<TranslationError::Code> translationError(const ServerSentEvent& e) {
  try {
    decode(e);
  } catch (const TranslationError& error) {
    return error.code();
  }
  return std::nullopt;
}

TEST(ResponseEventDecoderTest, DoneMarkerAndUntypedObjectsAreIgnored) {
  EXPECT_EQ(decode(event("[DONE]")), TranslationStreamEvent::ignored());
  // The marker is recognized before the event name is considered. Treated as a completed response,
  // this data would be a failure, since [DONE] is not valid JSON.
  EXPECT_EQ(decode(event("[DONE]", "response.completed")), TranslationStreamEvent::ignored());
  EXPECT_EQ(decode(event(R"({"delta": "x"})")), TranslationStreamEvent::ignored());
  EXPECT_EQ(decode(event(R"({"type": "response.created"})")), TranslationStreamEvent::ignored());
  // An unknown type is skipped rather than rejected, so new kinds of event do not end a running
  // translation.
  EXPECT_EQ(decode(event(R"({"type": "response.something_new"})")), TranslationStreamEvent::ignored());
}

TEST(ResponseEventDecoderTest, MalformedDataIsLabelledByItsEventName) {
  struct Case {
    ServerSentEvent input;
    StreamFailureReason reason;
    const char* label;
  };
  // The label is the event's type if the decoder knows it, "unrecognized" for a name it does not
  // know and "absent" if there is none. In the last three rows the type comes from the JSON. A
  // bare number such as 42 counts as invalid JSON, although an array is reported as a non-object.
  const Case cases[] = {
      {event("not json", "response.output_text.delta"), StreamFailureReason::invalidJSON,
       "response.output_text.delta"},
      {event("not json", "custom.event"), StreamFailureReason::invalidJSON, "unrecognized"},
      {event("not json"), StreamFailureReason::invalidJSON, "absent"},
      {event("42"), StreamFailureReason::invalidJSON, "absent"},
      {event(""), StreamFailureReason::invalidJSON, "absent"},
      {event("[1, 2]", "error"), StreamFailureReason::nonObjectJSON, "error"},
      {event(R"({"type": "response.output_text.delta", "delta": 5})"), StreamFailureReason::missingTextDelta,
       "response.output_text.delta"},
      {event(R"({"type": "response.completed"})"), StreamFailureReason::missingCompletedResponse,
       "response.completed"},
      {event(R"({"type": "response.completed", "response": {"status": "in_progress"}})"),
       StreamFailureReason::invalidCompletedStatus, "response.completed"},
  };
  for (const Case& c : cases) {
    auto failure = streamFailure(c.input);
    // Stops the test before the dereferences below; the printed data tells which row failed.
    ASSERT_TRUE(failure) << c.input.data;
    EXPECT_EQ(failure->reason(), c.reason) << c.input.data;
    EXPECT_EQ(failure->eventType(), c.label) << c.input.data;
  }
}

TEST(ResponseEventDecoderTest, TextDeltasAndDoneParts) {
  // With no "type" in the JSON, the event name decides how the data is read.
  EXPECT_EQ(decode(event(R"({"delta": "Hal"})", "response.output_text.delta")),
            TranslationStreamEvent::text("Hal"));
  // An empty delta is valid text; only a delta that is not a string, such as 5, is reported as
  // missing.
  EXPECT_EQ(decode(event(R"({"type": "response.output_text.delta", "delta": ""})")),
            TranslationStreamEvent::text(""));
  // The JSON type wins over the event name.
  EXPECT_EQ(decode(event(R"({"type": "response.output_text.delta", "delta": "x"})", "response.created")),
            TranslationStreamEvent::text("x"));
  // A done part yields a length, not the text. The string is e plus a combining accent, t and é:
  // four code points, but three characters as a reader sees them.
  EXPECT_EQ(decode(event(R"({"type": "response.output_text.done", "text": "e\u0301t\u00e9"})")),
            TranslationStreamEvent::textDone(3));
  // A missing text counts as zero characters here, whereas a malformed delta is a failure.
  EXPECT_EQ(decode(event(R"({"type": "response.output_text.done"})")), TranslationStreamEvent::textDone(0));
}

TEST(ResponseEventDecoderTest, CompletedResponseAssemblesTheSnapshotFromMessages) {
  // Wraps a response object in the completed event. std::get throws if decoding gave another
  // alternative, which fails the test.
  auto completed = [](std::string response) {
    auto decoded = decode(event(R"({"type": "response.completed", "response": )" + response + "}"));
    return std::get<TranslationStreamEvent::Completed>(decoded.value);
  };
  auto withReasoning = completed(R"({"status": "completed", "output": [
      {"type": "reasoning", "content": []},
      {"type": "message", "content": [{"type": "output_text", "text": "Hello"}]}]})");
  // The reasoning item is counted in the shape but adds nothing to the snapshot.
  EXPECT_EQ(withReasoning.snapshot, "Hello");
  EXPECT_EQ(withReasoning.shape.reasoningItems, 1);
  EXPECT_EQ(withReasoning.shape.messageItems, 1);
  EXPECT_EQ(withReasoning.shape.textCharacters, 5);

  // Texts of several messages are joined in order with no separator: "Hel" and "lo" give "Hello".
  // The response has no "status" either, which is accepted, unlike a status of "in_progress".
  EXPECT_EQ(completed(R"({"output": [
      {"type": "message", "content": [{"type": "output_text", "text": "Hel"}]},
      {"type": "message", "content": [{"type": "output_text", "text": "lo"}]}]})")
                .snapshot,
            "Hello");
  // Text made only of whitespace gives no snapshot at all, not a blank one.
  EXPECT_EQ(
      completed(R"({"output": [{"type": "message", "content": [{"type": "output_text", "text": " \n"}]}]})")
          .snapshot,
      std::nullopt);
  // One element that is not an object voids the whole output.
  auto voided = completed(
      R"({"output": [7, {"type": "message", "content": [{"type": "output_text", "text": "Hi"}]}]})");
  EXPECT_EQ(voided.snapshot, std::nullopt);
  EXPECT_EQ(voided.shape.otherItems, 1);
  // The shape tells a missing output field from one of the wrong type.
  EXPECT_EQ(completed(R"({})").shape.outputField, ResponseCompletionShape::OutputField::absent);
  EXPECT_EQ(completed(R"({"output": "x"})").shape.outputField, ResponseCompletionShape::OutputField::other);
}

TEST(ResponseEventDecoderTest, RefusalsAndIncompleteAnswersAreErrors) {
  // A refusal found in any item wins, even inside a reasoning item and with ordinary text in a
  // later message.
  EXPECT_EQ(translationError(event(R"({"type": "response.completed", "response": {"output": [
      {"type": "reasoning", "content": [{"type": "refusal", "refusal": "no"}]},
      {"type": "message", "content": [{"type": "output_text", "text": "Hello"}]}]}})")),
            TranslationError::Code::refused);
  EXPECT_EQ(translationError(event(R"({"type": "response.refusal.delta", "delta": "no"})")),
            TranslationError::Code::refused);
  EXPECT_EQ(translationError(event(R"({"type": "response.refusal.done"})")), TranslationError::Code::refused);
  EXPECT_EQ(translationError(event(R"({"type": "response.incomplete", "response": {}})")),
            TranslationError::Code::incomplete);
}

TEST(ResponseEventDecoderTest, ServiceFailuresInsideTheStreamAreMapped) {
  // Calls the decoder directly, since the request ID is part of what is checked.
  auto failure = testing::providerFailure(errorOf([] {
    ResponseEventDecoder::decode(event(R"({"type": "error", "code": "model_not_found"})"), 200, "req-7");
  }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), Kind::modelUnavailable);
  // The status stays 200: the HTTP answer had succeeded and the error arrived inside its stream.
  EXPECT_EQ(failure->status(), 200);
  EXPECT_EQ(failure->requestID(), "req-7");

  // This event nests its error under "response". The code is unknown and status 200 says nothing
  // about a failure, so the fallback kind applies.
  auto failed = testing::providerFailure(errorOf([] {
    ResponseEventDecoder::decode(
        event(R"({"type": "response.failed", "response": {"error": {"code": "something_else"}}})"), 200,
        "req/7");
  }));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), Kind::invalidConfiguration);
  EXPECT_EQ(failed->requestID(), std::nullopt);  // "/" is outside the ChatGPT identifier alphabet
}

TEST(ChatGPTErrorMapperTest, ServiceCodesDecideBeforeTheStatus) {
  struct Case {
    std::string body;
    std::optional<int> status;
    Kind kind;
  };
  // The first rows pair a code with a status that would suggest another kind, and the code wins. A
  // code with spaces or a numeric one is not used, so 429 decides and gives requestLimit. The
  // empty bodies test the status alone: 500 to 599 mean unavailable, while 499 and 600 on either
  // side fall back to invalidConfiguration.
  const Case cases[] = {
      {R"({"error": {"code": "model_not_found"}})", 429, Kind::modelUnavailable},
      {R"({"error": {"code": "subscription_sharing_usage_limit_exceeded"}})", 200, Kind::usageLimit},
      {R"({"error": {"code": "chatpass_v2_scope_not_authorized"}})", 500, Kind::permission},
      {R"({"error": {"code": "subscription_sharing_invalid_user"}})", 400, Kind::authentication},
      {R"({"error": {"code": "subscription_sharing_route_not_supported"}})", 404, Kind::invalidConfiguration},
      {R"({"error": {"code": "subscription_sharing_user_unavailable"}})", 401, Kind::unavailable},
      {R"({"code": "model_not_found"})", 400, Kind::modelUnavailable},
      {R"({"error": "text", "code": "model_not_found"})", 400, Kind::modelUnavailable},
      {R"({"error": {"code": "model not found"}})", 429, Kind::requestLimit},
      {R"({"error": {"code": 404}})", 429, Kind::requestLimit},
      {R"({})", std::nullopt, Kind::invalidConfiguration},
      {R"({})", 401, Kind::authentication},
      {R"({})", 402, Kind::creditsExhausted},
      {R"({})", 403, Kind::permission},
      {R"({})", 404, Kind::modelUnavailable},
      {R"({})", 500, Kind::unavailable},
      {R"({})", 503, Kind::unavailable},
      {R"({})", 599, Kind::unavailable},
      {R"({})", 499, Kind::invalidConfiguration},
      {R"({})", 600, Kind::invalidConfiguration},
      {R"({})", 408, Kind::invalidConfiguration},
  };
  for (const Case& c : cases) {
    auto failure = ChatGPTErrorMapper::failure(ServiceFailure::parse(parseJson(c.body), c.status, "r1"));
    EXPECT_EQ(failure.kind(), c.kind) << c.body << " " << c.status.value_or(-1);
    EXPECT_EQ(failure.retryAt(), std::nullopt);
    EXPECT_EQ(failure.status(), c.status);
    // Only a usage limit is tied to the connection; a plain 429 leaves the scope unknown.
    EXPECT_EQ(failure.limitScope(), c.kind == Kind::usageLimit ? ProviderFailure::LimitScope::connection
                                                               : ProviderFailure::LimitScope::unknown);
  }
}

TEST(ChatGPTErrorMapperTest, UnsafeIdentifiersAreDropped) {
  // One character longer than the 160 that are accepted for the request ID below.
  std::string longCode(161, 'a');
  auto parsed = ServiceFailure::parse(parseJson(R"({"error": {"code": ")" + longCode + R"("}})"), 400, "a:b");
  EXPECT_EQ(parsed.code, std::nullopt);
  EXPECT_EQ(parsed.requestID, std::nullopt);
  auto kept =
      ServiceFailure::parse(parseJson(R"({"error": {"code": "x[1]_y-z.w"}})"), 400, std::string(160, 'b'));
  // Brackets, underscores, hyphens and dots are allowed in a code, so it is kept unchanged.
  EXPECT_EQ(kept.code, "x[1]_y-z.w");
  EXPECT_EQ(kept.requestID, std::string(160, 'b'));
}

}  // namespace
}  // namespace glossweave
