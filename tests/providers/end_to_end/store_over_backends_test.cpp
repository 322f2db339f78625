// A translation store over each real back-end, talking HTTPS to the service's loopback fake: the text
// streams into the store to completion, and every failure the service can answer with reaches the
// store (and the connection's failure callback) as the ProviderFailure the back-end maps it to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "core/domain/translation_error.h"
#include "core/translation/translation_store.h"
#include "providers/chatgpt/chatgpt_provider_repository.h"
#include "providers/ollama_cloud/ollama_cloud_provider_repository.h"
#include "providers/openrouter/openrouter_provider_repository.h"
#include "support/fake_chatgpt_service.h"
#include "support/fake_ollama_service.h"
#include "support/fake_openrouter_service.h"

namespace glossweave {
namespace {

using testing::ChatCompletionScript;
using testing::ResponsesScript;
using testing::ScriptedResponse;
using Kind = ProviderFailure::Kind;

// Passes every call to the real back-end and keeps the results it returned, so the test can see the
// usage figures that the store itself does not keep.
class RecordingRepository final : public TranslationRepository {
 public:
  explicit RecordingRepository(std::shared_ptr<TranslationProviderRepository> inner)
      : inner_(std::move(inner)) {}

  Task<TranslationResult> translate(ProviderInferenceRequest request,
                                    TranslationTextHandler onText) override {
    // If the back-end throws, the exception passes through to the store and nothing is recorded,
    // so results_ holds successful translations only. Text reports go directly from the back-end
    // to the store's handler.
    TranslationResult result = co_await inner_->translate(std::move(request), std::move(onText));
    // Locked only after the co_await, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    results_.push_back(result);
    co_return result;
  }

  // Returns a copy made under the lock, which the caller can then index without holding it.
  std::vector<TranslationResult> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::shared_ptr<TranslationProviderRepository> inner_;
  mutable std::mutex mutex_;
  std::vector<TranslationResult> results_;
};

// One back-end with its loopback service.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::shared_ptr<TranslationProviderRepository> repository() = 0;
  virtual ModelDescriptor model() = 0;
  // The next translation streams `deltas` to a successful end.
  virtual void succeedWith(std::vector<std::string> deltas) = 0;
  // The next translation gets this raw answer.
  virtual void answerWith(ScriptedResponse response) = 0;
  // A back-end whose results carry no usage figures overrides this, and the usage checks are then
  // skipped.
  virtual bool reportsUsage() const { return true; }
};

class OpenRouterBackend final : public Backend {
 public:
  std::shared_ptr<TranslationProviderRepository> repository() override {
    return std::make_shared<OpenRouterProviderRepository>(testing::FakeOpenRouterService::apiKey(),
                                                          service.transport(), service.origin());
  }
  ModelDescriptor model() override {
    ModelDescriptor model;
    model.reference = ModelReference{ProviderID{"openrouter"}, "vendor/model"};
    model.name = "Vendor Model";
    // "automatic" has to be among the options because the fixture selects it for every back-end.
    model.reasoningOptions = {ReasoningOption::automatic()};
    model.defaultReasoningOptionID = "automatic";
    model.charge = ModelCharge::credits;
    model.supportsText = true;
    return model;
  }
  void succeedWith(std::vector<std::string> deltas) override {
    // Both ways of scripting an answer set the same route, the one this back-end posts
    // translations to.
    service.respond("POST", "/api/v1/chat/completions",
                    ChatCompletionScript{.deltas = std::move(deltas)}.response());
  }
  void answerWith(ScriptedResponse response) override {
    service.respond("POST", "/api/v1/chat/completions", std::move(response));
  }

  testing::FakeOpenRouterService service;
};

class OllamaBackend final : public Backend {
 public:
  std::shared_ptr<TranslationProviderRepository> repository() override {
    return std::make_shared<OllamaCloudProviderRepository>(testing::FakeOllamaService::apiKey(),
                                                           service.transport(), service.origin());
  }
  ModelDescriptor model() override {
    ModelDescriptor model;
    model.reference = ModelReference{ProviderID{"ollama-cloud"}, "gpt-oss:120b"};
    model.name = "gpt-oss:120b";
    model.reasoningOptions = {ReasoningOption::automatic()};
    model.defaultReasoningOptionID = "automatic";
    model.charge = ModelCharge::credits;
    model.supportsText = true;
    return model;
  }
  void succeedWith(std::vector<std::string> deltas) override {
    // The scripted stream names the same model as the descriptor above.
    service.respond("POST", "/v1/chat/completions",
                    ChatCompletionScript{.deltas = std::move(deltas), .model = "gpt-oss:120b"}.response());
  }
  void answerWith(ScriptedResponse response) override {
    service.respond("POST", "/v1/chat/completions", std::move(response));
  }

  testing::FakeOllamaService service;
};

class ChatGPTBackend final : public Backend {
 public:
  std::shared_ptr<TranslationProviderRepository> repository() override {
    // This back-end gets its credential from a coroutine that yields an access token, not from an
    // API key. Both of its endpoints point at the one loopback service.
    return std::make_shared<ChatGPTProviderRepository>(
        []() -> Task<std::string> { co_return testing::FakeChatGPTService::kAccessToken; },
        service.transport(), ChatGPTEndpoints{service.origin(), service.origin()});
  }
  // Uses the provider's own factory, so the descriptor here is not a hand-made copy that could
  // drift from it.
  ModelDescriptor model() override { return ChatGPTProviderRepository::model("gpt-6-sol", "GPT-6 Sol"); }
  void succeedWith(std::vector<std::string> deltas) override {
    // This service streams Responses events, so it needs a different script type from the chat
    // completion back-ends.
    service.respond("POST", "/v1/responses", ResponsesScript{.deltas = std::move(deltas)}.response());
  }
  void answerWith(ScriptedResponse response) override {
    service.respond("POST", "/v1/responses", std::move(response));
  }
  bool reportsUsage() const override { return false; }

  testing::FakeChatGPTService service;
};

// Runs each test once for each back-end, chosen by the string parameter. The store runs on a
// manual executor, so nothing it has queued there proceeds until a test drives it.
class StoreOverBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The names must match the values listed where the suite is instantiated. One without a branch
    // here would leave backend null when it is dereferenced below.
    if (GetParam() == "openrouter") backend = std::make_unique<OpenRouterBackend>();
    if (GetParam() == "ollama-cloud") backend = std::make_unique<OllamaBackend>();
    if (GetParam() == "chatgpt") backend = std::make_unique<ChatGPTBackend>();
    repository = std::make_shared<RecordingRepository>(backend->repository());
    // The store's predicate below accepts only epoch 7, so this selection counts as current
    // throughout the test.
    TranslationSelection selection{ConnectionID{"connection-1"}, 7, backend->model(), "automatic",
                                   SpendingPolicy::accountBilling};
    // The callback that increases finished runs when an attempt ends, whether it succeeded or
    // failed, so the tests wait on that counter. The last callback collects only provider
    // failures.
    store = std::make_unique<TranslationStore>(
        executor, repository, [selection] { return selection; },
        [](const TranslationSelection& s) { return s.epoch == 7; },
        [this](const TranslationSelection&) { ++finished; },
        [this](const TranslationSelection&, const ProviderFailure& failure) { failures.push_back(failure); });
  }

  void TearDown() override {
    // The store goes first, and the work still queued then runs while the repository and the
    // back-end are alive. Both steps are needed because queued work may be left over from a test
    // that stopped early.
    store.reset();
    executor.runUntilIdle();
  }

  // Translates `source` and waits until the attempt has ended.
  void translate(const std::string& source = "Guten Morgen") {
    // The counter grows over the whole test, so the wait compares it with its value before this
    // attempt, not with zero.
    int before = finished;
    store->receiveSelection(source, std::string("English"), true);
    // A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(executor.runUntil([&] { return finished > before; }));
    // Runs whatever the end of the attempt has queued, so that the checks afterwards see a settled
    // store.
    executor.runUntilIdle();
  }

  ManualExecutor executor;
  // Members are destroyed in reverse order, so the store and the repository go before the back-end
  // that owns their service.
  std::unique_ptr<Backend> backend;
  std::shared_ptr<RecordingRepository> repository;
  std::unique_ptr<TranslationStore> store;
  int finished = 0;
  std::vector<ProviderFailure> failures;
};

TEST_P(StoreOverBackendTest, StreamsATranslationToCompletion) {
  // Declared before the subscription, whose callback refers to it, and so destroyed after it.
  std::vector<std::string> shown;
  auto subscription = store->observe([&] {
    // Notifications can come without a change of text, so repeats of the last value are dropped.
    if (shown.empty() || shown.back() != store->translatedText()) shown.push_back(store->translatedText());
  });
  // The pieces add up to "Good", "Good morn", "Good morning, " and then the full text, whose last
  // piece contains multi-byte characters.
  backend->succeedWith({"Good", " morn", "ing, ", "wörld ✓"});
  translate();
  EXPECT_EQ(store->translatedText(), "Good morning, wörld ✓");
  EXPECT_TRUE(store->hasCompletedTranslation());
  EXPECT_FALSE(store->isWorking());
  EXPECT_FALSE(store->errorMessage());
  EXPECT_TRUE(failures.empty());
  // The popup saw the text grow before the end, never a concatenation of reports.
  EXPECT_THAT(shown, ::testing::Contains("Good morn"));
  EXPECT_EQ(shown.back(), "Good morning, wörld ✓");

  auto results = repository->results();
  // Stops before the indexing below if no result, or more than one, was recorded.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].requestID);
  if (backend->reportsUsage()) {
    ASSERT_TRUE(results[0].usage);
    EXPECT_TRUE(results[0].usage->inputTokens);
    EXPECT_TRUE(results[0].usage->outputTokens);
  }

  // A refinement carries the first turn as history.
  backend->succeedWith({"Good morning, world!"});
  // refine() starts its own attempt, so the wait from translate() is repeated here around it.
  int before = finished;
  store->refine("Use plain ASCII");
  ASSERT_TRUE(executor.runUntil([&] { return finished > before; }));
  executor.runUntilIdle();
  // The refined text replaces the first translation instead of being appended to it.
  EXPECT_EQ(store->translatedText(), "Good morning, world!");
  EXPECT_EQ(store->refinementHistory(), std::vector<std::string>{"Use plain ASCII"});
}

// One scripted answer and what the store must report for it. The status is empty for failures
// found in the body of a successful answer, where no HTTP error status exists.
struct FailureCase {
  const char* name;
  ScriptedResponse answer;
  Kind kind;
  std::optional<int> status;
};

TEST_P(StoreOverBackendTest, ServiceFailuresReachTheStoreAsProviderFailures) {
  // These rows hold for all back-ends. The 503 body is plain text, which shows that the status is
  // enough when there is no JSON to read.
  std::vector<FailureCase> cases{
      {"401", ScriptedResponse::text(401, R"({"error": {"code": 401}})"), Kind::authentication, 401},
      {"402", ScriptedResponse::text(402, R"({"error": {"code": 402}})"), Kind::creditsExhausted, 402},
      {"403", ScriptedResponse::text(403, R"({"error": {"code": 403}})"), Kind::permission, 403},
      {"404", ScriptedResponse::text(404, R"({"error": {"code": 404}})"), Kind::modelUnavailable, 404},
      {"429",
       ScriptedResponse::text(429, R"({"error": {"code": 429}})", "application/json",
                              {{"Retry-After", "60"}}),
       Kind::requestLimit, 429},
      {"503", ScriptedResponse::text(503, "busy", "text/plain"), Kind::unavailable, 503},
  };
  // The status is 429 as in the shared row, but the code in the body turns a request limit into a
  // usage limit.
  if (GetParam() == "chatgpt") {
    cases.push_back(
        {"usage code",
         ScriptedResponse::text(429, R"({"error": {"code": "subscription_sharing_usage_limit_exceeded"}})"),
         Kind::usageLimit, 429});
  } else {
    // The stream ends properly, yet the finish reason says the text was cut off, so it counts as
    // incomplete and not as a success.
    cases.push_back({"finish length",
                     ChatCompletionScript{.deltas = {"Hi"}, .finishReason = "length"}.response(),
                     Kind::incomplete, std::nullopt});
    // Text arrived but the closing marker did not, so the stream is taken as interrupted.
    cases.push_back({"no [DONE]", ChatCompletionScript{.deltas = {"Hi"}, .sendsDone = false}.response(),
                     Kind::interrupted, std::nullopt});
    // Valid JSON in which "choices" is a number and not a list.
    cases.push_back({"wrong shape", ScriptedResponse::eventStream({"data: {\"choices\": 5}\n\n"}),
                     Kind::invalidResponse, std::nullopt});
    // The two chat completion back-ends disagree about 400: one blames the configuration, the
    // other the response.
    cases.push_back({"400", ScriptedResponse::text(400, "{}"),
                     GetParam() == "openrouter" ? Kind::invalidConfiguration : Kind::invalidResponse, 400});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the count of one below refer to this case alone.
    failures.clear();
    backend->answerWith(c.answer);
    translate();
    ASSERT_TRUE(store->providerFailure());
    EXPECT_EQ(store->providerFailure()->kind(), c.kind);
    EXPECT_EQ(store->providerFailure()->status(), c.status);
    EXPECT_TRUE(store->errorMessage());
    EXPECT_FALSE(store->isWorking());
    // Text that was streamed before the failure, such as "Hi", must not remain as if it were a
    // translation.
    EXPECT_EQ(store->translatedText(), "");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind(), c.kind);
    // The Retry-After header of the 429 row becomes a retry time. ChatGPT is left out because its
    // error mapper sets none.
    if (c.kind == Kind::requestLimit && GetParam() != "chatgpt") {
      EXPECT_TRUE(failures[0].retryAt());
    }
  }
}

TEST_P(StoreOverBackendTest, AFailedRefinementKeepsTheEarlierResult) {
  backend->succeedWith({"Hello"});
  translate();
  backend->answerWith(ScriptedResponse::text(500, "{}"));
  int before = finished;
  store->refine("shorter");
  ASSERT_TRUE(executor.runUntil([&] { return finished > before; }));
  executor.runUntilIdle();
  // Unlike a failed first translation, which leaves the text empty, a failed refinement leaves the
  // finished one in place while the error is reported beside it.
  EXPECT_EQ(store->translatedText(), "Hello");
  EXPECT_TRUE(store->hasCompletedTranslation());
  ASSERT_TRUE(store->providerFailure());
  EXPECT_EQ(store->providerFailure()->kind(), Kind::unavailable);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreOverBackendTest,
                         ::testing::Values("chatgpt", "openrouter", "ollama-cloud"), [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest does not accept hyphens in parameter names, so
                           // "ollama-cloud" becomes "ollamacloud".
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace glossweave
