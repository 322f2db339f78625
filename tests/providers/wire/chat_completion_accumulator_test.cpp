/*
 * Checks how streamed chat-completion events are gathered into one translation, and how the
 * request body and the response's content type are handled. Most tests parse a JSON event, hand it
 * to consume and then ask for result. The order of calls matters: the accumulator carries text,
 * model, identifier and usage from one event to the next, and result throws until a stop has been
 * consumed. Expected failures are captured with errorOf and compared by their ProviderFailure
 * kind. The last two tests need no accumulator, since they look at the built body and at response
 * headers alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exception_as.h"
#include "localization/l10n.h"
#include "providers/chat_completions/chat_completions_transport.h"
#include "providers/wire/provider_test_support.h"

namespace glossweave {
namespace {

using testing::errorOf;
using testing::failureKind;
using testing::parseJson;
using Kind = ProviderFailure::Kind;

// The text is spliced into the JSON as it stands, so callers must pass characters that need no
// escaping: a quote or a backslash would change or break the event.
std::string contentEvent(const std::string& text) {
  return R"({"choices": [{"index": 0, "delta": {"content": ")" + text + R"("}}]})";
}

TEST(ChatCompletionAccumulatorTest, CollectsTextModelIdentifiersAndTheLastUsage) {
  ChatCompletionAccumulator accumulator;
  // The return value tells whether the event added text. Null content, empty content and
  // usage-only events below are accepted but return false.
  EXPECT_TRUE(accumulator.consume(
      parseJson(R"({"id": "gen-1", "model": "a/m", "choices": [{"delta": {"content": "Hel"}}]})")));
  EXPECT_FALSE(accumulator.consume(
      parseJson(R"({"choices": [{"delta": {"content": null}, "finish_reason": null}]})")));
  EXPECT_TRUE(accumulator.consume(parseJson(contentEvent("lo"))));
  EXPECT_FALSE(accumulator.consume(
      parseJson(R"({"choices": [{"delta": {"content": ""}, "finish_reason": "stop"}]})")));
  EXPECT_FALSE(
      accumulator.consume(parseJson(R"({"choices": [], "usage": {"prompt_tokens": 1, "cost": -1}})")));
  // The second usage object replaces the first: the result holds 12 prompt tokens, neither the
  // earlier 1 nor a sum of 13.
  EXPECT_FALSE(accumulator.consume(parseJson(
      R"({"choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": 3, "cost": 0.0001}})")));

  // A request ID passed in wins over the stream's own "id"; with none passed, the same accumulator
  // falls back to "gen-1". Calling result does not use up the state.
  TranslationResult withHeader = accumulator.result("req-1");
  EXPECT_EQ(withHeader.text, "Hello");
  EXPECT_EQ(withHeader.modelID, "a/m");
  EXPECT_EQ(withHeader.requestID, "req-1");
  EXPECT_EQ(withHeader.usage, (RequestUsage{12, 3, *Decimal::parse("0.0001")}));
  EXPECT_EQ(accumulator.result(std::nullopt).requestID, "gen-1");

  // An unsafe model name clears the one seen before.
  accumulator.consume(parseJson(R"({"model": "a m", "choices": []})"));
  EXPECT_EQ(accumulator.result(std::nullopt).modelID, std::nullopt);
}

TEST(ChatCompletionAccumulatorTest, RefusesWhatAStreamMayNotCarry) {
  struct Case {
    const char* event;
    Kind kind;
  };
  const Case cases[] = {
      {R"({"usage": {}})", Kind::invalidResponse},
      {R"({"choices": {}})", Kind::invalidResponse},
      {R"({"choices": [1]})", Kind::invalidResponse},
      {R"({"choices": [{}, {}]})", Kind::invalidResponse},
      {R"({"choices": [{"index": null}]})", Kind::invalidResponse},
      {R"({"choices": [{"delta": {"refusal": "I cannot"}}]})", Kind::refused},
      {R"({"choices": [{"delta": {"tool_calls": [{}]}}]})", Kind::invalidResponse},
      {R"({"choices": [{"delta": {"tool_calls": {}}}]})", Kind::invalidResponse},
      {R"({"choices": [{"delta": {"function_call": {}}}]})", Kind::invalidResponse},
      {R"({"choices": [{"delta": {"content": 5}}]})", Kind::invalidResponse},
      {R"({"choices": [{"finish_reason": "length"}]})", Kind::incomplete},
      {R"({"choices": [{"finish_reason": "content_filter"}]})", Kind::refused},
      {R"({"choices": [{"finish_reason": "error"}]})", Kind::unavailable},
      {R"({"choices": [{"finish_reason": "tool_calls"}]})", Kind::invalidResponse},
  };
  for (const Case& c : cases) {
    // A new accumulator for each case keeps one refused event from affecting the next.
    ChatCompletionAccumulator accumulator;
    EXPECT_EQ(failureKind(errorOf([&] { accumulator.consume(parseJson(c.event)); })), c.kind) << c.event;
  }
  // Accepted: empty refusal, empty tool calls, null function call, index 0 written as 0.0.
  ChatCompletionAccumulator accepting;
  EXPECT_NO_THROW(accepting.consume(parseJson(
      R"({"choices": [{"index": 0.0, "delta": {"refusal": "", "tool_calls": [], "function_call": null}}]})")));
}

TEST(ChatCompletionAccumulatorTest, StopEndsTheTextAndTheResultNeedsIt) {
  ChatCompletionAccumulator accumulator;
  accumulator.consume(parseJson(contentEvent(" ")));
  // Without a stop, the text so far counts as interrupted. Once the stop arrives, the same single
  // space fails differently: blank text is no valid translation.
  EXPECT_EQ(failureKind(errorOf([&] { accumulator.result(std::nullopt); })), Kind::interrupted);
  accumulator.consume(parseJson(R"({"choices": [{"finish_reason": "stop"}]})"));
  EXPECT_EQ(failureKind(errorOf([&] { accumulator.result(std::nullopt); })), Kind::invalidResponse);
  EXPECT_EQ(failureKind(errorOf([&] { accumulator.consume(parseJson(contentEvent("late"))); })),
            Kind::invalidResponse);
}

TEST(ChatCompletionAccumulatorTest, TextIsBoundedToTwoMebibytes) {
  EXPECT_EQ(ChatCompletionAccumulator().maximumTextBytes(), 2'097'152u);
  // A lowered bound behaves as the application's does.
  constexpr std::size_t kBound = 4096;
  ChatCompletionAccumulator accumulator(kBound);
  // Two halves of 2048 bytes fill the bound of 4096 exactly, which shows that the limit itself is
  // still allowed.
  const std::string half(kBound / 2, 'x');
  accumulator.consume(parseJson(contentEvent(half)));
  accumulator.consume(parseJson(contentEvent(half)));
  EXPECT_EQ(accumulator.text().size(), kBound);
  // One byte more: still an invalid response, said as too long rather than unreadable.
  const std::exception_ptr error = errorOf([&] { accumulator.consume(parseJson(contentEvent("y"))); });
  EXPECT_EQ(failureKind(error), Kind::invalidResponse);
  // An assertion that ends the test is needed here, because the next lines dereference the
  // pointer.
  ASSERT_TRUE(exceptionAs<ProviderFailure>(error));
  EXPECT_TRUE(exceptionAs<ProviderFailure>(error)->isTextTooLong());
  EXPECT_EQ(exceptionAs<ProviderFailure>(error)->localizedDescription(),
            L10n::string("provider.textTooLong", "Errors"));
}

TEST(ChatCompletionsBodyTest, AdditionsJoinTheSortedCompactBody) {
  ProviderInferenceRequest request;
  request.source = "a/b \"c\"";
  request.targetLanguage = "한국어";
  request.model.reference = ModelReference{ProviderID{"openrouter"}, "vendor/model"};
  request.reasoningOptionID = "automatic";
  json::Json additions = {{"stream", false}, {"reasoning", {{"effort", "high"}}}};
  std::string body = ChatCompletionsTransport::body(request, additions);
  EXPECT_TRUE(body.starts_with(R"({"messages":[{"content":"You are Glossweave)")) << body.substr(0, 60);
  // Keys come out in alphabetical order with no spaces, and slashes are escaped. The added
  // "reasoning" and "stream" therefore land between "model" and "stream_options".
  EXPECT_NE(body.find(R"("model":"vendor\/model","reasoning":{"effort":"high"},"stream":false,)"
                      R"("stream_options":{"include_usage":true}})"),
            std::string::npos);
  // The source object is JSON inside a JSON string: its own slash and quotes are escaped twice.
  EXPECT_NE(body.find(R"(\"text\":\"a\\\/b \\\"c\\\"\")"), std::string::npos);
  EXPECT_NE(body.find("한국어"), std::string::npos);
}

TEST(ChatCompletionsContentTypeTest, OnlyEventStreamsAreRead) {
  struct Case {
    // No value means the header is never set, which is accepted; an empty string sets an empty
    // header, which is refused.
    std::optional<const char*> value;
    bool accepted;
  };
  const Case cases[] = {{std::nullopt, true},
                        {"text/event-stream", true},
                        {"TEXT/Event-Stream; charset=utf-8", true},
                        {" text/event-stream ;x", true},
                        {";;text/event-stream", true},
                        {"application/json", false},
                        {";", false},
                        {"", false}};
  for (const Case& c : cases) {
    HTTPResponse response;
    if (c.value) response.headers.set("Content-Type", *c.value);
    EXPECT_EQ(acceptsEventStreamContentType(response), c.accepted) << c.value.value_or("(none)");
  }
}

}  // namespace
}  // namespace glossweave
