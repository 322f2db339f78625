/*
 * Runs the OpenRouter repository against a scripted service and checks what it sends, what it
 * returns and how failures are classified. A typical test scripts the answers, drives the
 * repository's task to its end on the fixture's executor, then inspects the result or thrown
 * failure and the requests the service recorded. The main paths are paging through the model
 * catalogue, reading the key endpoint for usage, and streaming a chat completion. Several tests
 * also check the recorded requests to prove that unacceptable input is refused before anything is
 * sent.
 */
#include "providers/openrouter/openrouter_provider_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/manual_executor.h"
#include "providers/wire/provider_test_support.h"
#include "support/fake_openrouter_service.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::ChatCompletionScript;
using testing::errorOf;
using testing::failureKind;
using testing::FakeOpenRouterService;
using testing::ScriptedResponse;
using Kind = ProviderFailure::Kind;

// The descriptor offers only the automatic and high reasoning options, which is why a later
// request for low counts as a configuration error. Charge and free access are parameters so that
// the free-only test can vary them.
ModelDescriptor openRouterModel(std::string id, ModelCharge charge = ModelCharge::credits,
                                FreeModelAccess access = FreeModelAccess::unknown) {
  ModelDescriptor model;
  model.reference = ModelReference{ProviderID{"openrouter"}, std::move(id)};
  model.name = model.reference.modelID;
  model.reasoningOptions = {ReasoningOption::automatic(), {"high", "high"}};
  model.defaultReasoningOptionID = "automatic";
  model.charge = charge;
  model.freeAccess = access;
  model.supportsText = true;
  return model;
}

ProviderInferenceRequest request(ModelDescriptor model, std::string reasoning = "automatic",
                                 SpendingPolicy policy = SpendingPolicy::accountBilling) {
  ProviderInferenceRequest request;
  request.source = "Hallo Welt";
  request.targetLanguage = "English";
  request.model = std::move(model);
  request.reasoningOptionID = std::move(reasoning);
  request.spendingPolicy = policy;
  return request;
}

// Gives each test its own service, executor and list of reports. GoogleTest builds a new fixture
// object for every test, so these members start afresh each time.
class OpenRouterRepositoryTest : public ::testing::Test {
 protected:
  OpenRouterProviderRepository repository(std::string key = FakeOpenRouterService::kApiKey) {
    return OpenRouterProviderRepository(FakeOpenRouterService::apiKey(std::move(key)), service.transport(),
                                        service.origin());
  }

  template <typename T>
  T run(Task<T> task) {
    // Drives the coroutine on the fixture's executor so that tests can call it like a plain
    // function. Whatever the task throws reaches the caller, where errorOf picks it up.
    return testing::runToEnd(executor, std::move(task));
  }

  // Translates and records every whole-text report.
  TranslationResult translate(OpenRouterProviderRepository& repo, ProviderInferenceRequest request) {
    return run(repo.translate(std::move(request), [this](std::string text) -> Task<void> {
      reports.push_back(std::move(text));
      co_return;
    }));
  }

  FakeOpenRouterService service;
  ManualExecutor executor;
  // Each entry is the whole text so far, not a delta. The list is not cleared between translations
  // of one test.
  std::vector<std::string> reports;
};

TEST_F(OpenRouterRepositoryTest, DescriptorPointsAtTheActivityPage) {
  ProviderDescriptor descriptor = repository().descriptor();
  EXPECT_EQ(descriptor.id.rawValue, "openrouter");
  EXPECT_EQ(descriptor.name, "OpenRouter");
  EXPECT_TRUE(descriptor.supportsFreeOnly);
  EXPECT_FALSE(descriptor.initialModel);
  // The activity link follows the origin given to the repository, while the static descriptor uses
  // the public one.
  EXPECT_EQ(descriptor.usageURL, service.origin() + "/activity");
  EXPECT_EQ(OpenRouterProviderRepository::providerDescriptor().usageURL, "https://openrouter.ai/activity");
}

TEST_F(OpenRouterRepositoryTest, FetchesEveryPageAndKeepsTheFirstOfEachModel) {
  // Five entries on three pages give four models, because a/two appears on two pages and keeps its
  // first position.
  service.setModelPages(
      {{FakeOpenRouterService::model("a/one"), FakeOpenRouterService::model("a/two")},
       {FakeOpenRouterService::model("a/two"), FakeOpenRouterService::model("a/three")},
       {FakeOpenRouterService::model("a/four:free", R"({"prompt": "0", "completion": "0"})")}});
  auto repo = repository();
  ModelCatalogSnapshot snapshot = run(repo.fetchModels());
  std::vector<std::string> ids;
  for (const auto& model : snapshot.models) ids.push_back(model.reference.modelID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a/one", "a/two", "a/three", "a/four:free"}));
  EXPECT_EQ(snapshot.models[3].charge, ModelCharge::free);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The second request proves that the next link was followed, and the third that the key is sent
  // on later pages too.
  EXPECT_EQ(requests[1].query, "cursor=1");
  EXPECT_EQ(requests[2].header("authorization"), std::string("Bearer ") + FakeOpenRouterService::kApiKey);
}

TEST_F(OpenRouterRepositoryTest, RefusesNextLinksThatLeaveTheCatalogue) {
  // The JSON is left open after the next key. Each round inserts a raw link value and appends two
  // braces to close links and the whole object.
  const std::string page =
      R"({"data": [)" + FakeOpenRouterService::model("a/one") + R"(], "links": {"next": )";
  const char* links[] = {
      R"("/api/v1/models")",                                // another path
      R"("https://elsewhere.example/api/v1/models/user")",  // another host
      R"("?cursor=1#frag")",                                // a fragment
      R"("?cursor=1#")",                                    // an empty fragment
      R"("")",                                              // empty
      R"(7)",                                               // not a string
      R"("/api/v1/models/user")",                           // the page already read
  };
  auto repo = repository();
  for (const char* link : links) {
    // The page itself is valid, so the link alone causes the failure. Following the last link
    // would read the same page over and over.
    service.respond("GET", "/api/v1/models/user", ScriptedResponse::text(200, page + link + "}}"));
    EXPECT_EQ(failureKind(errorOf([&] { run(repo.fetchModels()); })), Kind::invalidResponse) << link;
  }
}

// The bounds are lowered here so that they are reached with a handful of real requests; the
// application keeps 100 pages and 50,000 models.
TEST_F(OpenRouterRepositoryTest, CatalogueStopsAtItsPageAndModelBounds) {
  EXPECT_EQ(OpenRouterCatalogLimits{}.maximumPages, 100u);
  EXPECT_EQ(OpenRouterCatalogLimits{}.maximumModels, 50'000u);
  auto limited = [&](OpenRouterCatalogLimits limits) {
    return OpenRouterProviderRepository(FakeOpenRouterService::apiKey(), service.transport(),
                                        service.origin(), limits);
  };
  auto pagesOfOne = [](std::size_t count) {
    std::vector<std::vector<std::string>> pages;
    for (std::size_t i = 0; i < count; ++i)
      pages.push_back({FakeOpenRouterService::model("m/" + std::to_string(i))});
    return pages;
  };

  // As many pages as allowed are read; one more next link is refused before it is requested.
  auto threePages = limited({.maximumPages = 3});
  service.setModelPages(pagesOfOne(3));
  EXPECT_EQ(run(threePages.fetchModels()).models.size(), 3u);
  service.setModelPages(pagesOfOne(4));
  EXPECT_EQ(failureKind(errorOf([&] { run(threePages.fetchModels()); })), Kind::invalidResponse);
  EXPECT_EQ(service.requests().size(), 6u);  // 3 for the full catalogue, 3 before the refused link

  // Exactly the model bound is accepted, one distinct model more fails the whole catalogue; a model
  // repeated on a later page does not count twice.
  auto twoModels = limited({.maximumModels = 2});
  // Three entries but two distinct ids, which is exactly the bound. The next catalogue has three
  // distinct ids and fails as a whole instead of returning the first two.
  service.setModelPages({{FakeOpenRouterService::model("a/one")},
                         {FakeOpenRouterService::model("a/one"), FakeOpenRouterService::model("a/two")}});
  EXPECT_EQ(run(twoModels.fetchModels()).models.size(), 2u);
  service.setModelPages({{FakeOpenRouterService::model("a/one"), FakeOpenRouterService::model("a/two")},
                         {FakeOpenRouterService::model("a/three")}});
  EXPECT_EQ(failureKind(errorOf([&] { run(twoModels.fetchModels()); })), Kind::invalidResponse);
}

TEST_F(OpenRouterRepositoryTest, UsageReadsTheKeyEndpointForBothQueries) {
  service.setKeyData(R"({"usage_daily": 0.5, "limit": 20, "limit_remaining": 19.5,
                         "free_model_daily_requests": {"used": 1, "limit": 50, "remaining": 49}})");
  auto repo = repository();
  // Balance and recent read the same answer but pick different members: balance takes the free
  // daily requests and the key's credit limit, recent takes only usage_daily.
  UsageReport balance = run(repo.fetchUsage(UsageQuery::balance));
  ASSERT_EQ(balance.kind(), UsageReport::Kind::available);
  ASSERT_EQ(balance.snapshot()->allowances.size(), 2u);
  EXPECT_EQ(balance.snapshot()->allowances[0].id, "free-model-daily");
  EXPECT_EQ(balance.snapshot()->allowances[1].id, "key-credit-limit");
  UsageReport recent = run(repo.fetchUsage(UsageQuery::recent));
  ASSERT_EQ(recent.snapshot()->allowances.size(), 1u);
  EXPECT_EQ(recent.snapshot()->allowances[0].used, *Decimal::parse("0.5"));
  EXPECT_NO_THROW(run(repo.validateConnection()));
}

TEST_F(OpenRouterRepositoryTest, ErrorAnswersBecomeMappedFailures) {
  auto repo = repository();
  auto wrongKey = repository("sk-or-v1-wrong");
  auto failure = testing::providerFailure(errorOf([&] { run(wrongKey.validateConnection()); }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), Kind::authentication);
  EXPECT_EQ(failure->status(), 401);

  service.respond(
      "GET", "/api/v1/key",
      ScriptedResponse::text(429, R"({"error": {"code": 429, "message": "slow down"}})", "application/json",
                             {{"Retry-After", "120"}, {"X-Request-Id", "req-9"}}));
  // The repository is given no clock, so the exact retry time is unknown. Reading the clock before
  // and after the call brackets it: it must lie between the first reading + 120 s and the second +
  // 120 s.
  const auto before = std::chrono::system_clock::now();
  failure = testing::providerFailure(errorOf([&] { run(repo.fetchUsage(UsageQuery::balance)); }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), Kind::requestLimit);
  EXPECT_EQ(failure->requestID(), "req-9");
  ASSERT_TRUE(failure->retryAt());
  EXPECT_GE(*failure->retryAt(), before + 120s);
  EXPECT_LE(*failure->retryAt(), std::chrono::system_clock::now() + 120s);

  struct Case {
    ScriptedResponse answer;
    Kind kind;
  };
  // A 200 status is not enough: an error object, a body that is not an object, HTML or data of the
  // wrong type still fails. The error code 402 in the body outranks the status 200.
  Case cases[] = {
      {ScriptedResponse::text(200, R"({"error": {"code": 402}})"), Kind::creditsExhausted},
      {ScriptedResponse::text(200, "[1, 2]"), Kind::invalidResponse},
      {ScriptedResponse::text(200, "<html>maintenance</html>", "text/html"), Kind::invalidResponse},
      {ScriptedResponse::text(200, R"({"data": "none"})"), Kind::invalidResponse},
      {ScriptedResponse::text(503, "upstream down", "text/plain"), Kind::unavailable},
      {ScriptedResponse::redirect(302, "https://elsewhere.example/api/v1/key"), Kind::invalidResponse},
  };
  for (auto& c : cases) {
    service.respond("GET", "/api/v1/key", c.answer);
    EXPECT_EQ(failureKind(errorOf([&] { run(repo.fetchUsage(UsageQuery::balance)); })), c.kind)
        << c.answer.status;
  }
}

// A carriage return and line feed in the key would end the Authorization header and start another
// one. Both the usage and the translation path refuse such a key, and the empty request list shows
// that nothing was sent.
TEST_F(OpenRouterRepositoryTest, KeysThatCouldInjectHeadersAreRefusedBeforeSending) {
  auto repo = repository("sk-or-v1-abc\r\nX-Injected: yes");
  EXPECT_EQ(failureKind(errorOf([&] { run(repo.fetchUsage(UsageQuery::balance)); })), Kind::authentication);
  EXPECT_EQ(failureKind(errorOf([&] { translate(repo, request(openRouterModel("a/m"))); })),
            Kind::authentication);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(OpenRouterRepositoryTest, StreamsATranslationWithUsage) {
  ChatCompletionScript script;
  script.deltas = {"Hello", ", ", "wörld", "!"};
  service.setCompletion(script);
  auto repo = repository();
  TranslationResult result = translate(repo, request(openRouterModel("a/m"), "high"));
  EXPECT_EQ(result.text, "Hello, wörld!");
  EXPECT_EQ(reports, (std::vector<std::string>{"Hello", "Hello, ", "Hello, wörld", "Hello, wörld!"}));
  // The model name comes from the answer; the request asked for a/m. The script sets only its
  // deltas, so this name, the request id and the token counts are the script's defaults.
  EXPECT_EQ(result.modelID, "vendor/model");
  EXPECT_EQ(result.requestID, "req-abc");
  ASSERT_TRUE(result.usage);
  EXPECT_EQ(result.usage->inputTokens, 12);
  EXPECT_EQ(result.usage->outputTokens, 3);
  EXPECT_EQ(result.usage->costUSD, *Decimal::parse("0.0001"));

  auto sent = service.requests().at(0);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  auto body = nlohmann::json::parse(sent.body);
  EXPECT_EQ(body["model"], "a/m");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
  EXPECT_EQ(body["reasoning"]["effort"], "high");
  EXPECT_FALSE(body.contains("provider"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The source text travels as a string inside a JSON object, with the target language beside it.
  // The comparison is exact, so key order and spacing matter.
  EXPECT_EQ(body["messages"][1]["content"],
            R"({"kind":"translation_source","target_language":"English","text":"Hallo Welt"})");
}

TEST_F(OpenRouterRepositoryTest, FreeOnlyPinsZeroPricesAndNeedsAFreeVariant) {
  service.setCompletion(ChatCompletionScript{.deltas = {"Hi"}});
  auto repo = repository();
  auto freeModel = openRouterModel("a/m:free", ModelCharge::free, FreeModelAccess::withoutFunding);
  translate(repo, request(freeModel, "automatic", SpendingPolicy::freeOnly));
  auto body = nlohmann::json::parse(service.requests().at(0).body);
  // Parsed JSON compares without regard to key order, so this checks the values only. The search
  // in the raw body below also fixes the exact bytes, including plain integer zeros.
  EXPECT_EQ(body["provider"],
            nlohmann::json::parse(R"({"max_price": {"prompt": 0, "completion": 0, "request": 0}})"));
  // The automatic option is expressed by leaving the reasoning field out.
  EXPECT_FALSE(body.contains("reasoning"));
  EXPECT_NE(service.requests().at(0).body.find(
                R"("provider":{"max_price":{"completion":0,"prompt":0,"request":0}})"),
            std::string::npos);

  // Each request breaks a rule: a free variant charged in credits, a free charge on an id without
  // the :free suffix, an effort the model does not offer, and a model of another provider. The
  // last two are refused even under account billing.
  const ProviderInferenceRequest refused[] = {
      request(openRouterModel("a/m:free", ModelCharge::credits), "automatic", SpendingPolicy::freeOnly),
      request(openRouterModel("a/m", ModelCharge::free, FreeModelAccess::withoutFunding), "automatic",
              SpendingPolicy::freeOnly),
      request(openRouterModel("a/m"), "low"),
      request([] {
        auto model = openRouterModel("a/m");
        model.reference.providerID = ProviderID{"ollama-cloud"};
        return model;
      }()),
  };
  for (const auto& r : refused) {
    EXPECT_EQ(failureKind(errorOf([&] { translate(repo, r); })), Kind::invalidConfiguration);
  }
  // Still the one request from the accepted translation, so all four refusals happened before
  // sending.
  EXPECT_EQ(service.requests().size(), 1u);
}

// The shared chat-completions rules, seen through the OpenRouter back-end on a real TLS stream.
TEST_F(OpenRouterRepositoryTest, StreamFailuresMapToProviderFailures) {
  // Adds one raw event to an answer that would otherwise succeed, so the event alone decides the
  // failure.
  auto withEvent = [](std::string json) {
    ChatCompletionScript script{.deltas = {"Hi"}};
    script.extraEvents.push_back(std::move(json));
    return script.response();
  };
  auto scripted = [](auto change) {
    ChatCompletionScript script{.deltas = {"Hel", "lo"}};
    change(script);
    return script.response();
  };
  struct Case {
    const char* name;
    ScriptedResponse answer;
    Kind kind;
  };
  // The finish reason and the [DONE] marker are both needed, and a missing one means interrupted,
  // whereas an unwelcome reason has a kind of its own. Events with no choices, two choices or a
  // nonzero index are invalid. For a 402, the limit source in the metadata turns creditsExhausted
  // into usageLimit.
  Case cases[] = {
      {"no [DONE]", scripted([](auto& s) { s.sendsDone = false; }), Kind::interrupted},
      {"[DONE] before stop", scripted([](auto& s) { s.finishReason.reset(); }), Kind::interrupted},
      {"length", scripted([](auto& s) { s.finishReason = "length"; }), Kind::incomplete},
      {"content filter", scripted([](auto& s) { s.finishReason = "content_filter"; }), Kind::refused},
      {"finish error", scripted([](auto& s) { s.finishReason = "error"; }), Kind::unavailable},
      {"odd finish", scripted([](auto& s) { s.finishReason = "tool_calls"; }), Kind::invalidResponse},
      {"blank reply", scripted([](auto& s) {
         // Whitespace is not a translation: the stream ends properly but is still rejected.
         s.deltas = {" ", "\n"};
       }),
       Kind::invalidResponse},
      {"error event", withEvent(R"({"error": {"code": 429, "message": "rate"}})"), Kind::requestLimit},
      {"no choices", withEvent(R"({"usage": {"prompt_tokens": 1}})"), Kind::invalidResponse},
      {"two choices", withEvent(R"({"choices": [{}, {}]})"), Kind::invalidResponse},
      {"index 1", withEvent(R"({"choices": [{"index": 1}]})"), Kind::invalidResponse},
      {"refusal", withEvent(R"({"choices": [{"delta": {"refusal": "no"}}]})"), Kind::refused},
      {"tool call", withEvent(R"({"choices": [{"delta": {"tool_calls": [{"id": 1}]}}]})"),
       Kind::invalidResponse},
      {"content after stop", withEvent(R"({"choices": [{"delta": {"content": "more"}}]})"),
       Kind::invalidResponse},
      {"not json", withEvent("{oops"), Kind::invalidResponse},
      {"json content type", ScriptedResponse::text(200, R"({"choices": []})"), Kind::invalidResponse},
      {"429",
       ScriptedResponse::text(429, R"({"error": {"code": 429}})", "application/json", {{"Retry-After", "5"}}),
       Kind::requestLimit},
      {"402 key limit",
       ScriptedResponse::text(
           402, R"({"error": {"code": 402, "metadata": {"limit_source": "openrouter_key_limit"}}})"),
       Kind::usageLimit},
      {"404", ScriptedResponse::text(404, R"({"error": {"code": 404}})"), Kind::modelUnavailable},
      // The mapper gets the first 64 KiB of a long error body: then, and only then, the body's own code
      // (402) decides rather than the status (429).
      {"1 MiB error body", testing::errorBodyReadableOnlyInItsFirst64KiB(429, R"({"error": {"code": 402})"),
       Kind::creditsExhausted},
      {"redirect", ScriptedResponse::redirect(307, "https://elsewhere.example/"), Kind::invalidResponse},
  };
  // One repository runs all cases in turn, so a failure must leave nothing behind that spoils the
  // next translation.
  auto repo = repository();
  for (auto& c : cases) {
    service.respond("POST", "/api/v1/chat/completions", c.answer);
    EXPECT_EQ(failureKind(errorOf([&] { translate(repo, request(openRouterModel("a/m"))); })), c.kind)
        << c.name;
  }
}

TEST_F(OpenRouterRepositoryTest, AnAnswerCutInsideItsHeadIsUnavailable) {
  auto repo = repository();
  // A complete 429 head would give requestLimit. Cut short, it must give the same kind as a cut
  // 200, so the status of an incomplete head does not count.
  for (std::string status : {"200 OK", "429 Too Many Requests"}) {
    // The cut offsets depend on this text. "HTTP/1.1 " and the line end take 9 + 2 = 11 bytes
    // besides the status. Adding 14 for "Content-Type: " gives 25, and adding 33 for the whole
    // field with its line end gives 44. For "200 OK", 6 bytes long, the cuts fall at 17, 31 and
    // 50. Changing the first header line needs new offsets.
    const std::string head =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: text/event-stream\r\nRetry-After: 5\r\nConnection: close\r\n\r\n";
    // After the status line, inside a field, after a whole field, and before the final line feed.
    for (std::size_t cut : {status.size() + 11, status.size() + 25, status.size() + 44, head.size() - 1}) {
      service.server().on("POST", "/api/v1/chat/completions",
                          [head, cut](const testing::RecordedRequest&, testing::ResponseWriter& writer) {
                            writer.write(std::string_view(head).substr(0, cut));
                          });
      EXPECT_EQ(failureKind(errorOf([&] { translate(repo, request(openRouterModel("a/m"))); })),
                Kind::unavailable)
          << status << ", cut after " << cut << " bytes";
    }
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(OpenRouterRepositoryTest, CutStreamIsUnavailableAndCancellationClosesTheConnection) {
  ScriptedResponse cut = ChatCompletionScript{.deltas = {"Hi"}}.response();
  cut.fragments.resize(4);
  cut.ending = ScriptedResponse::Ending::cut;
  // Chunked framing has an explicit end marker, so the client can tell a broken-off body from a
  // finished one. That makes this case unavailable, unlike a complete body without [DONE], which
  // is interrupted.
  cut.framing = ScriptedResponse::Framing::chunked;
  service.respond("POST", "/api/v1/chat/completions", cut);
  auto repo = repository();
  EXPECT_EQ(failureKind(errorOf([&] { translate(repo, request(openRouterModel("a/m"))); })),
            Kind::unavailable);

  // This answer delivers its text and then stalls without [DONE], so the test ends the task by
  // cancelling it.
  ScriptedResponse stall = ChatCompletionScript{.deltas = {"Hi"}, .sendsDone = false}.response();
  stall.ending = ScriptedResponse::Ending::stall;
  service.respond("POST", "/api/v1/chat/completions", stall);
  // The callback holds a reference to this flag, so it is declared before the handle and outlives
  // it.
  std::atomic<bool> sawText = false;
  auto handle =
      spawn(executor, repo.translate(request(openRouterModel("a/m")), [&](std::string) -> Task<void> {
        sawText = true;
        co_return;
      }));
  // Waiting for the first text makes sure that cancellation hits an open stream and not a request
  // still to be sent.
  ASSERT_TRUE(executor.runUntil([&] { return sawText.load(); }));
  handle.cancel();
  // The task winds down on the executor, which has to keep running until the handle is done before
  // the result is read.
  ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  EXPECT_THROW(handle.get(), CancelledError);
  EXPECT_TRUE(service.server().waitForClientDisconnects(1));
}

}  // namespace
}  // namespace glossweave
