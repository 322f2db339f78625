/*
 * Runs the ChatGPT repository against a fake HTTP service on a manually driven executor. A request
 * passes through the token callback, the encoder and the transport to the service's scripted
 * answer, and comes back as a result, a series of text reports or an error. The fixture records
 * the reports and counts token requests, while the service keeps the requests it received, so a
 * test can also prove that nothing was sent. Failures are told apart on two scales, the provider's
 * failure kind and the translation error code.
 */
#include "providers/chatgpt/chatgpt_provider_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/manual_executor.h"
#include "core/domain/translation_error.h"
#include "providers/wire/provider_test_support.h"
#include "support/fake_chatgpt_service.h"

namespace glossweave {
namespace {

using testing::errorOf;
using testing::failureKind;
using testing::FakeChatGPTService;
using testing::ResponsesScript;
using testing::ScriptedResponse;
using Kind = ProviderFailure::Kind;
using Code = TranslationError::Code;

// The error the account session throws when nobody is signed in; it must reach callers unchanged.
struct NotSignedIn : std::exception {};

// Yields nothing both for a null pointer and for an exception of another type. The failure table
// relies on this: a provider failure must show a kind and no code.
std::optional<Code> translationCode(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const TranslationError& failure) {
    return failure.code();
  } catch (...) {
  }
  return std::nullopt;
}

// A valid request unless a test asks otherwise; "automatic" leaves the reasoning effort out of the
// body.
ProviderInferenceRequest request(std::string modelID = "gpt-6-sol", std::string reasoning = "automatic") {
  ProviderInferenceRequest request;
  request.source = "Bonjour";
  request.targetLanguage = "English";
  request.model = ChatGPTProviderRepository::model(std::move(modelID), "Model");
  request.reasoningOptionID = std::move(reasoning);
  return request;
}

// Holds the fake service, the executor and the records shared by the helpers. The token callback
// and the report callback both capture the fixture, so a repository made here must not be used
// after its test ends.
class ChatGPTRepositoryTest : public ::testing::Test {
 protected:
  // Requests go to the fake service's origin, while the web origin is a separate made-up address,
  // so a test can see which of the two a result was built from.
  ChatGPTProviderRepository repository(
      std::string token = FakeChatGPTService::kAccessToken,
      std::size_t maximumTextBytes = ChatGPTProviderRepository::kMaximumTextBytes) {
    return ChatGPTProviderRepository(
        [this, token]() -> Task<std::string> {
          // Counted before the token is handed over, so tokens the repository then refuses are
          // included.
          ++tokenRequests;
          co_return token;
        },
        service.transport(), ChatGPTEndpoints{service.origin(), "https://web.example"}, maximumTextBytes);
  }
  template <typename T>
  T run(Task<T> task) {
    // Runs the task to its end on the fixture's executor. An exception from the task comes out of
    // this call, which is what EXPECT_THROW and errorOf build on.
    return testing::runToEnd(executor, std::move(task));
  }
  // Reports pile up over several calls; a test that counts them after a second translation has to
  // clear them first.
  TranslationResult translate(ChatGPTProviderRepository& repo, ProviderInferenceRequest request) {
    return run(repo.translate(std::move(request), [this](std::string text) -> Task<void> {
      reports.push_back(std::move(text));
      co_return;
    }));
  }

  FakeChatGPTService service;
  ManualExecutor executor;
  std::vector<std::string> reports;
  std::atomic<int> tokenRequests = 0;
};

TEST(ChatGPTDescriptorTest, BuiltInModelsAndReasoningOptions) {
  ProviderDescriptor descriptor = ChatGPTProviderRepository::providerDescriptor();
  EXPECT_EQ(descriptor.id.rawValue, "chatgpt");
  EXPECT_EQ(descriptor.name, "ChatGPT");
  EXPECT_FALSE(descriptor.supportsFreeOnly);
  ASSERT_TRUE(descriptor.initialModel);
  EXPECT_EQ(descriptor.initialModel->name, "GPT-6 Luna");
  ASSERT_EQ(descriptor.knownModels.size(), 4u);
  EXPECT_EQ(descriptor.knownModels[0].name, "gpt-6-luna");
  EXPECT_EQ(descriptor.knownModels[3].reference.modelID, "gpt-6.1-sol");
  EXPECT_EQ(descriptor.usageURL, "https://chatgpt.com/settings/usage");

  // Turns the options into their ids, so order and completeness are checked in one comparison.
  auto optionIDs = [](const ModelDescriptor& model) {
    std::vector<std::string> ids;
    for (const auto& option : model.reasoningOptions) ids.push_back(option.id);
    return ids;
  };
  auto luna = ChatGPTProviderRepository::model("gpt-6-luna", "x");
  EXPECT_EQ(optionIDs(luna),
            (std::vector<std::string>{"automatic", "none", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(luna.defaultReasoningOptionID, "low");
  EXPECT_EQ(luna.charge, ModelCharge::subscription);
  auto astra = ChatGPTProviderRepository::model("gpt-6-astra", "x");
  EXPECT_EQ(astra.reasoningOptions.size(), 6u);
  EXPECT_EQ(astra.defaultReasoningOptionID, "low");
  // A model the repository has no options for still works, but offers only "automatic", so no
  // effort can be chosen for it.
  auto unknown = ChatGPTProviderRepository::model("gpt-7-nova", "x");
  EXPECT_EQ(optionIDs(unknown), std::vector<std::string>{"automatic"});
  EXPECT_EQ(unknown.defaultReasoningOptionID, "automatic");
}

TEST(ChatGPTRequestEncoderTest, BodyIsCompactSortedAndCarriesEffortOnlyWhenChosen) {
  std::string automatic = ChatGPTRequestEncoder::body(request("gpt-6-sol", "automatic"));
  // The content is itself JSON held in a string, which is why its quotes appear escaped.
  EXPECT_TRUE(automatic.starts_with(R"({"input":[{"content":"{\"kind\":\"translation_source\")"));
  EXPECT_EQ(automatic.find("reasoning"), std::string::npos);
  // Keys come in alphabetical order, so "reasoning" would stand between "model" and "store";
  // finding those two side by side up to the closing brace shows that nothing was slipped in.
  EXPECT_NE(automatic.find(R"("model":"gpt-6-sol","store":false,"stream":true})"), std::string::npos);
  std::string high = ChatGPTRequestEncoder::body(request("gpt-6-sol", "high"));
  EXPECT_NE(high.find(R"("reasoning":{"effort":"high"},"store":false)"), std::string::npos);
  // "high" is not among this model's options, so encoding throws instead of sending an effort the
  // model may not know.
  EXPECT_THROW(ChatGPTRequestEncoder::body(request("gpt-7-nova", "high")), TranslationError);
}

TEST_F(ChatGPTRepositoryTest, StreamsDeltasAndTakesTheCompletedText) {
  service.setResponse(ResponsesScript{.deltas = {"Hel", "lo", " wörld"}});
  auto repo = repository();
  TranslationResult result = translate(repo, request("gpt-6-sol", "high"));
  EXPECT_EQ(result.text, "Hello wörld");
  // Each report carries the whole text so far, not just the new piece, so a receiver can replace
  // what it shows.
  EXPECT_EQ(reports, (std::vector<std::string>{"Hel", "Hello", "Hello wörld"}));
  EXPECT_EQ(result.modelID, "gpt-6-sol");
  EXPECT_EQ(result.requestID, "req_chatgpt_1");
  EXPECT_FALSE(result.usage);
  auto sent = service.requests().at(0);
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + FakeChatGPTService::kAccessToken);
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  auto body = nlohmann::json::parse(sent.body);
  EXPECT_EQ(body["reasoning"]["effort"], "high");
  // "You are Glossweave, " is exactly 20 characters long; the rest of the instructions is left
  // free to change.
  EXPECT_EQ(body["instructions"].get<std::string>().substr(0, 20), "You are Glossweave, ");

  // When the closing text differs from the joined deltas, the closing text wins.
  service.setResponse(ResponsesScript{.deltas = {"draft"}, .completedText = "Final text"});
  EXPECT_EQ(translate(repo, request()).text, "Final text");
  // The token is asked for anew for each translation rather than kept by the repository.
  EXPECT_EQ(tokenRequests, 2);
}

TEST_F(ChatGPTRepositoryTest, ResultKeepsOnlyPrintableRequestIdentifiersUpTo128Bytes) {
  auto repo = repository();
  struct Case {
    std::string header;
    bool kept;
  };
  // The limit is inclusive: 128 bytes stay and 129 are dropped whole, not shortened. A space
  // disqualifies the value, while other printable punctuation does not. A dropped identifier does
  // not fail the translation.
  const Case cases[] = {{std::string(128, 'r'), true},
                        {std::string(129, 'r'), false},
                        {"req id", false},
                        {"req/with:any~printable!", true}};
  for (const Case& c : cases) {
    service.setResponse(ResponsesScript{.deltas = {"Hi"}, .headers = {{"x-request-id", c.header}}});
    auto result = translate(repo, request());
    EXPECT_EQ(result.requestID, c.kept ? std::optional(c.header) : std::nullopt) << c.header;
  }
}

TEST_F(ChatGPTRepositoryTest, TokenErrorsAndUnsafeTokensStopBeforeSending) {
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the exception
  // would leave the call itself instead of travelling through the task, which is the path under
  // test.
  ChatGPTProviderRepository signedOut(
      []() -> Task<std::string> {
        throw NotSignedIn();
        co_return std::string();
      },
      service.transport(), ChatGPTEndpoints{service.origin(), service.origin()});
  EXPECT_THROW(translate(signedOut, request()), NotSignedIn);
  EXPECT_THROW(run(signedOut.fetchModels()), NotSignedIn);

  // A line feed or carriage return would break the Authorization header apart, and the other
  // control characters are refused as well. The length 6 is given because a plain literal would
  // end at its zero byte.
  for (std::string token :
       {std::string("tok\nen"), std::string("tok\ren"), std::string("tok\0en", 6), std::string("tok\x7F")}) {
    auto repo = repository(token);
    EXPECT_EQ(failureKind(errorOf([&] { translate(repo, request()); })), Kind::authentication);
  }
  auto repo = repository();
  auto other = request();
  other.model.reference.providerID = ProviderID{"openrouter"};
  EXPECT_EQ(failureKind(errorOf([&] { translate(repo, other); })), Kind::invalidConfiguration);
  // Four refused tokens make four requests; the signed-out repository has its own callback, which
  // does not count.
  EXPECT_EQ(tokenRequests, 4);  // the foreign model never asked for a token
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ChatGPTRepositoryTest, FailuresOfTheStreamAndTheService) {
  // Builds a stream that begins with a good delta and then carries the given events. Passing false
  // for `completed` leaves out the closing event.
  auto events = [](std::vector<std::pair<std::string, std::string>> extra, bool completed = true) {
    return ResponsesScript{.deltas = {"Hi"}, .sendsCompleted = completed, .extraEvents = std::move(extra)}
        .response();
  };
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::optional<Kind> kind;
    std::optional<Code> code;
  };
  // Each row expects a kind or a code, never both. Where the body holds a known error code, it
  // outweighs the status: 403 becomes a usage limit and 429 an unavailable model. A 200 answer
  // that is no event stream is an invalid stream, and a stream that ends in good order without
  // completion counts as interrupted.
  Case cases[] = {
      {"401", ScriptedResponse::text(401, ""), Kind::authentication, {}},
      {"429", ScriptedResponse::text(429, R"({"error": {"code": "rate_limit"}})"), Kind::requestLimit, {}},
      {"usage code",
       ScriptedResponse::text(403, R"({"error": {"code": "subscription_sharing_usage_limit_exceeded"}})"),
       Kind::usageLimit,
       {}},
      {"failed event",
       events({{"response.failed",
                R"({"type": "response.failed", "response": {"error": {"code": "model_not_found"}}})"}}),
       Kind::modelUnavailable,
       {}},
      {"json answer", ScriptedResponse::text(200, "{}"), {}, Code::invalidStream},
      {"bad event", events({{"response.output_text.delta", "not json"}}), {}, Code::invalidStream},
      {"refusal",
       events({{"response.refusal.delta", R"({"type": "response.refusal.delta"})"}}),
       {},
       Code::refused},
      {"incomplete",
       events({{"response.incomplete", R"({"type": "response.incomplete"})"}}),
       {},
       Code::incomplete},
      {"no completion", events({}, false), {}, Code::interrupted},
      {"blank", ResponsesScript{.deltas = {"  "}}.response(), {}, Code::emptyResult},
      {"500 html", ScriptedResponse::text(500, "<html>", "text/html"), Kind::unavailable, {}},
      // Only the first 64 KiB of a long error body are read; only they form the JSON whose code decides.
      {"1 MiB error body",
       testing::errorBodyReadableOnlyInItsFirst64KiB(429, R"({"error": {"code": "model_not_found"})"),
       Kind::modelUnavailable,
       {}},
  };
  auto repo = repository();
  for (auto& c : cases) {
    service.respond("POST", "/v1/responses", c.answer);
    auto error = errorOf([&] { translate(repo, request()); });
    // Both scales are checked for each row, so an error reported on the wrong one fails too.
    EXPECT_EQ(failureKind(error), c.kind) << c.name;
    EXPECT_EQ(translationCode(error), c.code) << c.name;
  }

  // Unlike the "no completion" row, the connection breaks here in the middle of the body. Chunked
  // framing makes this visible, since the final chunk never comes, and the result is a network
  // error instead of an interrupted stream.
  ScriptedResponse cut = ResponsesScript{.deltas = {"Hi"}}.response();
  cut.fragments.resize(3);
  cut.framing = ScriptedResponse::Framing::chunked;
  cut.ending = ScriptedResponse::Ending::cut;
  service.respond("POST", "/v1/responses", cut);
  EXPECT_EQ(translationCode(errorOf([&] { translate(repo, request()); })), Code::network);
}

TEST_F(ChatGPTRepositoryTest, AnAnswerCutInsideItsHeadIsANetworkFailure) {
  auto repo = repository();
  for (std::string status : {"200 OK", "503 Service Unavailable"}) {
    const std::string head =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: text/event-stream\r\nx-request-id: req_1\r\nConnection: close\r\n\r\n";
    // After the status line, inside a field, after a whole field, and before the final line feed.
    for (std::size_t cut : {status.size() + 11, status.size() + 25, status.size() + 44, head.size() - 1}) {
      // The handler writes raw bytes so the answer can stop anywhere. For "200 OK", 6 characters,
      // the cuts fall at 17 (9 for "HTTP/1.1 ", 6 and the line end), at 31 just before the first
      // field's value, at 50 after that field, and one byte short of the full head.
      service.server().on("POST", "/v1/responses",
                          [head, cut](const testing::RecordedRequest&, testing::ResponseWriter& writer) {
                            writer.write(std::string_view(head).substr(0, cut));
                          });
      // The status must not count until the head is complete: a cut 503 is a network failure as
      // well, not an unavailable service.
      EXPECT_EQ(translationCode(errorOf([&] { translate(repo, request()); })), Code::network)
          << status << ", cut after " << cut << " bytes";
    }
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(ChatGPTRepositoryTest, AccumulatedTextIsBoundedToTwoMebibytes) {
  // 2 * 1024 * 1024 = 2,097,152.
  EXPECT_EQ(repository().maximumTextBytes(), 2'097'152u);
  // A lowered bound behaves as the application's does.
  const std::size_t limit = 16 * 1024;
  // 16384 / 4 = 4096 bytes, so four deltas fill the limit exactly.
  const std::string quarter(limit / 4, 'x');
  // No closing event that repeats the whole text (at the application's bound, its frame alone would
  // exceed the frame bound).
  ResponsesScript exact{
      .deltas = {quarter, quarter, quarter, quarter}, .fragmentSize = 1024, .sendsTextDone = false};
  service.setResponse(exact);
  auto repo = repository(FakeChatGPTService::kAccessToken, limit);
  // Text as long as the limit is still accepted; only more than that fails.
  EXPECT_EQ(translate(repo, request()).text.size(), limit);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.back().size(), limit);

  ResponsesScript over = exact;
  // One byte more brings the total to 16385 and must end the translation.
  over.deltas.push_back("y");
  service.setResponse(over);
  reports.clear();
  EXPECT_EQ(translationCode(errorOf([&] { translate(repo, request()); })), Code::invalidStream);
  EXPECT_EQ(reports.size(), 4u);  // the delta that crossed the bound is never reported
}

TEST_F(ChatGPTRepositoryTest, CancellingMidStreamEndsWithCancellation) {
  // The stream delivers its delta and then goes silent with the connection open, so only
  // cancelling can end it.
  ScriptedResponse stall = ResponsesScript{.deltas = {"Hi"}, .sendsCompleted = false}.response();
  stall.ending = ScriptedResponse::Ending::stall;
  service.respond("POST", "/v1/responses", stall);
  auto repo = repository();
  std::atomic<bool> sawText = false;
  auto handle = spawn(executor, repo.translate(request(), [&](std::string) -> Task<void> {
    sawText = true;
    co_return;
  }));
  // Waiting for the first report makes sure the cancel falls inside the stream, not before the
  // request is sent.
  ASSERT_TRUE(executor.runUntil([&] { return sawText.load(); }));
  handle.cancel();
  // cancel() only asks; the task still has to run on the executor to unwind before get() can be
  // called.
  ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  EXPECT_THROW(handle.get(), CancelledError);
  // The server must see the connection close, which shows that cancelling gives up the request and
  // does not merely stop listening to it.
  EXPECT_TRUE(service.server().waitForClientDisconnects(1));
}

TEST_F(ChatGPTRepositoryTest, CatalogueListsVisibleModelsOnce) {
  // A hidden entry is skipped even though its slug is null, a repeated slug keeps its first name,
  // and an unknown field is ignored. Spaces around a name are kept as sent.
  service.setCatalog(R"({"models": [
      {"slug": "gpt-6-astra", "display_name": "GPT-6 Astra", "visibility": "list"},
      {"slug": null, "visibility": "hidden"},
      {"slug": "gpt-6-astra", "display_name": "Again", "visibility": "list"},
      {"slug": "gpt-7-nova", "display_name": " Nova ", "visibility": "list", "extra": [1]}]})");
  auto repo = repository();
  ModelCatalogSnapshot snapshot = run(repo.fetchModels());
  ASSERT_EQ(snapshot.models.size(), 2u);
  EXPECT_EQ(snapshot.models[0].name, "GPT-6 Astra");
  EXPECT_EQ(snapshot.models[0].defaultReasoningOptionID, "low");
  EXPECT_EQ(snapshot.models[1].name, " Nova ");
  EXPECT_EQ(service.requests().at(0).header("accept"), "application/json");

  // A catalogue without visible models is valid and gives an empty list, unlike the malformed ones
  // below.
  service.setCatalog(R"({"models": [{"slug": "x", "visibility": "hidden"}]})");
  EXPECT_TRUE(run(repo.fetchModels()).models.empty());

  // One bad entry spoils the whole catalogue: a blank name on a listed model or a slug that is a
  // number. So does a missing "models" list or a body that is not JSON.
  for (const char* catalog : {R"({"models": [{"slug": "x", "display_name": "  ", "visibility": "list"}]})",
                              R"({"models": [{"slug": 5}]})", R"({"items": []})", "not json"}) {
    service.setCatalog(catalog);
    EXPECT_EQ(translationCode(errorOf([&] { run(repo.fetchModels()); })), Code::invalidCatalog) << catalog;
  }
  // A refusal by the service is reported as a provider failure by its code, not as an invalid
  // catalogue.
  service.respond("GET", "/v1/models",
                  ScriptedResponse::text(403, R"({"error": {"code": "chatpass_v2_scope_not_authorized"}})"));
  EXPECT_EQ(failureKind(errorOf([&] { run(repo.fetchModels()); })), Kind::permission);
}

TEST_F(ChatGPTRepositoryTest, UsageIsTheServicesOwnPageWithoutARequest) {
  auto repo = repository();
  for (UsageQuery query : {UsageQuery::balance, UsageQuery::recent}) {
    UsageReport report = run(repo.fetchUsage(query));
    ASSERT_EQ(report.kind(), UsageReport::Kind::externalOnly);
    // The address is built from the web origin given to the repository, not from the origin that
    // answers requests.
    EXPECT_EQ(*report.externalURL(), "https://web.example/settings/usage");
  }
  // Neither the service nor the token callback is touched, so the usage page can be offered even
  // when nobody is signed in.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(tokenRequests, 0);
}

}  // namespace
}  // namespace glossweave
