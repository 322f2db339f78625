/*
 * Runs the Ollama Cloud repository against a loopback fake of the service and checks both what it
 * returns and what it sent. Each test scripts the fake's answers, drives a repository task to its
 * end on a manual executor, and then reads the result, the thrown failure or the fake's request
 * log. That log covers the whole test, so the indexes used on it follow the order of the calls.
 */
#include "providers/ollama_cloud/ollama_cloud_provider_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/manual_executor.h"
#include "providers/wire/provider_test_support.h"
#include "support/fake_ollama_service.h"

namespace glossweave {
namespace {

using testing::ChatCompletionScript;
using testing::errorOf;
using testing::failureKind;
using testing::FakeOllamaService;
using testing::ScriptedResponse;
using Kind = ProviderFailure::Kind;

// By default only "automatic" is offered, so a request for any other reasoning option is refused
// unless the test adds it here.
ModelDescriptor ollamaModel(std::vector<ReasoningOption> options = {ReasoningOption::automatic()}) {
  ModelDescriptor model;
  model.reference = ModelReference{ProviderID{"ollama-cloud"}, "gpt-oss:120b"};
  model.name = "gpt-oss:120b";
  model.reasoningOptions = std::move(options);
  model.defaultReasoningOptionID = "automatic";
  model.charge = ModelCharge::credits;
  model.supportsText = true;
  return model;
}

ProviderInferenceRequest request(ModelDescriptor model, std::string reasoning = "automatic",
                                 SpendingPolicy policy = SpendingPolicy::accountBilling) {
  ProviderInferenceRequest request;
  // Non-ASCII source text, so the request body has to carry multi-byte characters.
  request.source = "안녕하세요";
  request.targetLanguage = "English";
  request.model = std::move(model);
  request.reasoningOptionID = std::move(reasoning);
  request.spendingPolicy = policy;
  return request;
}

class OllamaCloudRepositoryTest : public ::testing::Test {
 protected:
  // Builds a new repository on the same service, so one test can use both a valid and a wrong key.
  OllamaCloudProviderRepository repository(std::string key = FakeOllamaService::kApiKey) {
    return OllamaCloudProviderRepository(FakeOllamaService::apiKey(std::move(key)), service.transport(),
                                         service.origin());
  }
  template <typename T>
  T run(Task<T> task) {
    // An exception from the task comes out of this call, which is what lets errorOf catch it
    // around run().
    return testing::runToEnd(executor, std::move(task));
  }
  TranslationResult translate(OllamaCloudProviderRepository& repo, ProviderInferenceRequest request) {
    return run(repo.translate(std::move(request), [this](std::string text) -> Task<void> {
      // Each report holds the whole text so far, not just the new piece. Reports of later
      // translations in the same test are added to the same list.
      reports.push_back(std::move(text));
      co_return;
    }));
  }

  FakeOllamaService service;
  ManualExecutor executor;
  std::vector<std::string> reports;
};

TEST_F(OllamaCloudRepositoryTest, DescriptorHasNoFreeOnlySpending) {
  ProviderDescriptor descriptor = repository().descriptor();
  EXPECT_EQ(descriptor.id.rawValue, "ollama-cloud");
  EXPECT_EQ(descriptor.name, "Ollama Cloud");
  EXPECT_FALSE(descriptor.supportsFreeOnly);
  EXPECT_TRUE(descriptor.knownModels.empty());
  // The instance derives its usage page from the origin it was given, while the static descriptor
  // names the public site.
  EXPECT_EQ(descriptor.usageURL, service.origin() + "/usage");
  EXPECT_EQ(OllamaCloudProviderRepository::providerDescriptor().usageURL, "https://ollama.com/usage");
}

TEST_F(OllamaCloudRepositoryTest, ReadsModelsBalanceAndRecentUsage) {
  service.setTags(R"({"models": [{"name": "gpt-oss:120b", "capabilities": ["completion", "thinking"]},
                                 {"name": "nomic-embed", "capabilities": ["embedding"]}]})");
  auto repo = repository();
  ModelCatalogSnapshot snapshot = run(repo.fetchModels());
  // The embedding model has no "completion" capability and is left out, so two listed models give
  // one.
  ASSERT_EQ(snapshot.models.size(), 1u);
  EXPECT_EQ(snapshot.models[0].reference.modelID, "gpt-oss:120b");

  UsageReport balance = run(repo.fetchUsage(UsageQuery::balance));
  ASSERT_EQ(balance.snapshot()->allowances.size(), 1u);
  EXPECT_EQ(balance.snapshot()->allowances[0].id, "included-credits");
  EXPECT_EQ(balance.snapshot()->allowances[0].used, Decimal(7));

  UsageReport recent = run(repo.fetchUsage(UsageQuery::recent));
  EXPECT_TRUE(recent.snapshot()->isDelayed);
  ASSERT_EQ(recent.snapshot()->allowances.size(), 2u);
  EXPECT_EQ(recent.snapshot()->allowances[0].scope, AllowanceScope::account);

  EXPECT_NO_THROW(run(repo.validateConnection()));
  auto requests = service.requests();
  // One request for each call: models, balance, recent usage and the connection check. The last is
  // just another balance request, as its path shows.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].path, "/api/usage");
  EXPECT_EQ(requests[2].query, "range=24h");
  EXPECT_EQ(requests[3].path, "/api/balance");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + FakeOllamaService::kApiKey);
}

TEST_F(OllamaCloudRepositoryTest, FailuresOfTheService) {
  // The fake rejects this key, so the connection check fails with a real error answer.
  auto wrongKey = repository("not-the-key");
  auto failure = testing::providerFailure(errorOf([&] { run(wrongKey.validateConnection()); }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), Kind::authentication);

  auto repo = repository();
  struct Case {
    std::string path;
    ScriptedResponse answer;
    Kind kind;
  };
  // An error object counts even under status 200, where its code 429 gives requestLimit. A balance
  // of the wrong shape or a model with an empty name makes the whole answer invalid; the bad entry
  // is not skipped.
  Case cases[] = {
      {"/api/balance", ScriptedResponse::text(400, "{}"), Kind::invalidResponse},
      {"/api/balance", ScriptedResponse::text(200, R"({"error": {"code": 429}})"), Kind::requestLimit},
      {"/api/balance",
       ScriptedResponse::text(503, R"({"error": "overloaded"})", "application/json", {{"Retry-After", "10"}}),
       Kind::unavailable},
      {"/api/balance", ScriptedResponse::text(200, R"({"included": 5})"), Kind::invalidResponse},
      {"/api/tags", ScriptedResponse::text(200, R"({"models": [{"name": ""}]})"), Kind::invalidResponse},
      {"/api/tags", ScriptedResponse::text(402, "{}"), Kind::creditsExhausted},
  };
  for (auto& c : cases) {
    // The same repository serves all rows, so a failed call must leave it usable for the next.
    service.respond("GET", c.path, c.answer);
    auto error = errorOf([&] {
      if (c.path == "/api/tags") {
        run(repo.fetchModels());
      } else {
        run(repo.fetchUsage(UsageQuery::balance));
      }
    });
    EXPECT_EQ(failureKind(error), c.kind) << c.path << " " << c.answer.status;
    // Only this row sends Retry-After, and it yields a retry time although the kind is unavailable
    // and not a rate limit.
    if (c.answer.status == 503) {
      ASSERT_TRUE(testing::providerFailure(error)->retryAt());
      EXPECT_EQ(testing::providerFailure(error)->status(), 503);
    }
  }
}

TEST_F(OllamaCloudRepositoryTest, StreamsATranslationWithReasoningEffort) {
  service.setCompletion(
      ChatCompletionScript{.deltas = {"Hel", "lo"},
                           .model = "gpt-oss:120b",
                           .usageJson = R"({"prompt_tokens": 20, "completion_tokens": 5})"});
  auto repo = repository();
  // "high" has to be in the model's options as well as in the request, or the request would be
  // refused before sending.
  TranslationResult result =
      translate(repo, request(ollamaModel({ReasoningOption::automatic(), {"high", "high"}}), "high"));
  EXPECT_EQ(result.text, "Hello");
  // The deltas "Hel" and "lo" arrive as growing text.
  EXPECT_EQ(reports, (std::vector<std::string>{"Hel", "Hello"}));
  EXPECT_EQ(result.modelID, "gpt-oss:120b");
  ASSERT_TRUE(result.usage);
  EXPECT_EQ(result.usage->inputTokens, 20);
  // The scripted usage has no cost, so the field stays empty and is not reported as zero.
  EXPECT_EQ(result.usage->costUSD, std::nullopt);
  auto sent = service.requests().at(0);
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  auto body = nlohmann::json::parse(sent.body);
  // The effort is sent as a flat field, not inside a "reasoning" object.
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_FALSE(body.contains("reasoning"));

  translate(repo, request(ollamaModel()));
  // With "automatic" the field is left out altogether; the word itself is not sent as an effort.
  EXPECT_FALSE(nlohmann::json::parse(service.requests().at(1).body).contains("reasoning_effort"));
}

TEST_F(OllamaCloudRepositoryTest, PreChecksRefuseBeforeSending) {
  auto repo = repository();
  auto otherProvider = ollamaModel();
  otherProvider.reference.providerID = ProviderID{"openrouter"};
  auto noText = ollamaModel();
  noText.supportsText = false;
  // Each request differs from an acceptable one in a single respect: spending policy, reasoning
  // option, provider or text support. Any of them is enough for a refusal.
  const ProviderInferenceRequest refused[] = {
      request(ollamaModel(), "automatic", SpendingPolicy::freeOnly),
      request(ollamaModel(), "high"),
      request(otherProvider),
      request(noText),
  };
  for (const auto& r : refused) {
    EXPECT_EQ(failureKind(errorOf([&] { translate(repo, r); })), Kind::invalidConfiguration);
  }
  // Checked once after the loop, since the log would show a request from any of the four.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace glossweave
