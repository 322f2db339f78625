// Provider kinds, the registry's descriptors and runtimes, and the cloud runtimes' key validation
// against the loopback fakes of the services.

#include <gtest/gtest.h>

#include <atomic>

#include "base/manual_executor.h"
#include "connections/provider_registry.h"
#include "core/domain/provider_failure.h"
#include "support/fake_chatgpt_service.h"
#include "support/fake_ollama_service.h"
#include "support/fake_openrouter_service.h"
#include "support/run_task.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

using testing::FakeChatGPTService;
using testing::FakeOllamaService;
using testing::FakeOpenRouterService;
using testing::runToEnd;
using testing::ScriptedReply;
using testing::ScriptedRepository;

TEST(ProviderKindTest, RawValuesAreExactAndOrdered) {
  // The comparison covers the order as well as the members, so inserting or reordering a kind
  // fails here even if every raw value stays the same.
  EXPECT_EQ(allCases<ProviderKind>(),
            (std::array{ProviderKind::chatGPT, ProviderKind::openRouter, ProviderKind::ollamaCloud}));
  EXPECT_EQ(fromRawValue<ProviderKind>("ollama-cloud"), ProviderKind::ollamaCloud);
  // Near misses in letter case and in the separator, and the empty string, must give no kind at
  // all: the match is exact and there is no fallback kind.
  for (const char* wrong : {"ChatGPT", "OpenRouter", "ollama_cloud", "Ollama-Cloud", ""})
    EXPECT_EQ(fromRawValue<ProviderKind>(wrong), std::nullopt) << wrong;
  EXPECT_EQ(keyURL(ProviderKind::chatGPT), std::nullopt);
  EXPECT_EQ(keyURL(ProviderKind::openRouter), "https://openrouter.ai/settings/keys");
  EXPECT_EQ(keyURL(ProviderKind::ollamaCloud), "https://ollama.com/settings/keys");
  EXPECT_EQ(dataNoticeKey(ProviderKind::ollamaCloud), "provider.ollama_privacy");
  EXPECT_FALSE(dataNotice(ProviderKind::chatGPT).empty());
}

// Turns the outcome of an action into a value that can be compared: the kind of the
// ProviderFailure thrown, or nullopt when the action returns normally. An exception of another
// type is not caught and fails the test.
std::optional<ProviderFailure::Kind> failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProviderFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The lookups under test go by the identifier, so it fills the first two fields and the rest
  // stay empty.
  ProviderDescriptor descriptor(const char* id) {
    return {ProviderID{id}, id, std::nullopt, {}, std::nullopt, false};
  }

  // Each call builds a new repository and runtime, so two results are never the same pointer and
  // can be told apart after an install. The catalogue is scripted to succeed with the single model
  // "m", but it counts as loaded only once a test has run a refresh.
  std::shared_ptr<ProviderRuntime> runtime() {
    auto repository = std::make_shared<ScriptedRepository>();
    repository->setDefaultModels(
        ScriptedReply<ModelCatalogSnapshot>().succeed({{testing::scriptedModel("m")}, {}}));
    return std::make_shared<ProviderRuntime>(executor, repository);
  }

  ManualExecutor executor;
  int factoryCalls = 0;
  // Ignores the kind and the key and counts its calls, which lets a test tell a candidate refused
  // before the factory from one the factory made. It captures the fixture, so a registry holding
  // it must not outlive the test.
  ProviderRegistry::CloudFactory factory = [this](ProviderKind, const std::string&) {
    ++factoryCalls;
    return runtime();
  };
};

TEST_F(RegistryTest, FindsDescriptorsByRawValueNotPosition) {
  // The list is out of enum order and lacks OpenRouter. A lookup by position would return
  // "ollama-cloud" for chatGPT, which is the first kind, and "chatgpt" for openRouter, which must
  // have no descriptor.
  ProviderRegistry registry({descriptor("ollama-cloud"), descriptor("chatgpt")}, runtime(), factory);
  EXPECT_EQ(registry.descriptor(ProviderKind::chatGPT)->id.rawValue, "chatgpt");
  EXPECT_EQ(registry.descriptor(ProviderKind::ollamaCloud)->id.rawValue, "ollama-cloud");
  EXPECT_EQ(registry.descriptor(ProviderKind::openRouter), std::nullopt);
}

TEST_F(RegistryTest, CandidatesAreMadeOnlyForCloudKinds) {
  ProviderRegistry registry({}, runtime(), factory);
  // ChatGPT is refused with invalidConfiguration before the factory is reached, hence the count of
  // 0 below. An empty key for a cloud kind does yield a candidate, because making one does not
  // judge the key.
  EXPECT_EQ(failureOf([&] { registry.candidate(ProviderKind::chatGPT, "any"); }),
            ProviderFailure::Kind::invalidConfiguration);
  EXPECT_EQ(factoryCalls, 0);
  EXPECT_TRUE(registry.candidate(ProviderKind::openRouter, ""));
  EXPECT_FALSE(registry.runtime(ProviderKind::openRouter)) << "a candidate is not installed";
}

TEST_F(RegistryTest, ReplacedAndRemovedRuntimesAreEmptiedBeforeObserversHear) {
  auto chat = runtime();
  ProviderRegistry registry({}, chat, factory);
  auto first = runtime();
  // The catalogue has to be loaded first; otherwise "not loaded" inside the observer would be true
  // from the start and prove nothing.
  runToEnd(executor, first->catalog().refresh());
  ASSERT_TRUE(first->catalog().hasLoaded());
  registry.install(first, ProviderKind::openRouter);

  bool firstWasEmpty = false;
  // The state is sampled inside the callback because the order matters: looking only after
  // install() returns could not tell a runtime emptied before the notification from one emptied
  // after it. The local pointer keeps the replaced runtime alive for the check.
  Subscription subscription = registry.observe([&] { firstWasEmpty = !first->catalog().hasLoaded(); });
  registry.install(runtime(), ProviderKind::openRouter);
  EXPECT_TRUE(firstWasEmpty);
  EXPECT_NE(registry.runtime(ProviderKind::openRouter), first);

  // Removing a cloud kind empties the removed runtime's caches too: a page or task still holding it
  // must not show the models and figures of a key that is gone.
  auto removed = registry.runtime(ProviderKind::openRouter);
  // Both the catalogue and the usage are given something to lose, so that the checks after the
  // removal show that each of them was cleared.
  runToEnd(executor, removed->catalog().refresh());
  removed->usage().markDirty();
  ASSERT_TRUE(removed->catalog().hasLoaded());
  registry.remove(ProviderKind::openRouter);
  EXPECT_FALSE(registry.runtime(ProviderKind::openRouter));
  EXPECT_FALSE(removed->catalog().hasLoaded());
  EXPECT_FALSE(removed->usage().isDirty());

  // Removing ChatGPT differs from removing a cloud kind: the same runtime stays installed and only
  // its loaded catalogue is dropped.
  runToEnd(executor, chat->catalog().refresh());
  registry.remove(ProviderKind::chatGPT);
  EXPECT_EQ(registry.runtime(ProviderKind::chatGPT), chat);
  EXPECT_FALSE(chat->catalog().hasLoaded());
}

// --- the application's registry over the loopback services ---

Task<std::string> countedToken(std::atomic<int>* calls) {
  // The count goes up in the coroutine's body, so it measures tokens really produced. The counter
  // is passed by pointer and has to live until the task has finished.
  ++*calls;
  co_return FakeChatGPTService::kAccessToken;
}

// Member order matters: the fakes and the token counter come before the registry, which is built
// from their origins and transports. Members are destroyed in reverse, so the registry goes first,
// while the services it points to still exist.
class ServiceRegistryTest : public ::testing::Test {
 protected:
  ManualExecutor executor;
  FakeChatGPTService chatGPT;
  FakeOpenRouterService openRouter;
  FakeOllamaService ollama;
  std::atomic<int> tokenCalls{0};
  std::unique_ptr<ProviderRegistry> registry = ProviderRegistry::make(
      executor, [this] { return countedToken(&tokenCalls); },
      ProviderServices{ChatGPTEndpoints{chatGPT.origin(), chatGPT.origin()}, chatGPT.transport(),
                       openRouter.origin(), openRouter.transport(), ollama.origin(), ollama.transport()});

  // Makes a fresh candidate for each call and installs none, so checks with different keys do not
  // affect one another. nullopt means that the service accepted the key; otherwise the result is
  // the kind of the failure that came out of the task.
  std::optional<ProviderFailure::Kind> validate(ProviderKind kind, const std::string& key) {
    auto candidate = registry->candidate(kind, key);
    try {
      runToEnd(executor, candidate->validate());
    } catch (const ProviderFailure& failure) {
      return failure.kind();
    }
    return std::nullopt;
  }
};

TEST_F(ServiceRegistryTest, DescribesTheThreeServicesAndAsksTheSessionForEveryToken) {
  ASSERT_EQ(registry->descriptors().size(), 3u);
  EXPECT_EQ(registry->descriptors()[0].id.rawValue, "chatgpt");
  EXPECT_EQ(registry->descriptors()[1].id.rawValue, "openrouter");
  EXPECT_EQ(registry->descriptors()[2].id.rawValue, "ollama-cloud");
  auto chat = registry->runtime(ProviderKind::chatGPT);
  ASSERT_TRUE(chat);
  runToEnd(executor, chat->catalog().refresh(true));
  executor.advance(std::chrono::seconds(1));
  runToEnd(executor, chat->catalog().refresh(true));
  // Two forced refreshes must ask for two tokens; a registry that held on to the first one would
  // leave the count at 1.
  EXPECT_EQ(tokenCalls.load(), 2) << "no token is kept by the registry";
  EXPECT_TRUE(chat->catalog().hasLoaded());
}

TEST_F(ServiceRegistryTest, CloudKeysAreProvedByTheServiceOnlyWhenValidated) {
  // This key is not one the service knows, yet making the candidate succeeds and the service's
  // request list stays empty. A bad key can only show up in validate().
  auto candidate = registry->candidate(ProviderKind::openRouter, "sk-anything");
  EXPECT_TRUE(openRouter.requests().empty()) << "making a candidate sends nothing";

  // The key has no limit and an unfamiliar label, and it must still pass: a null limit is a normal
  // answer, not a malformed one.
  openRouter.setKeyData(R"({"label": "whatever", "limit": null, "usage": 12.5})");
  EXPECT_EQ(validate(ProviderKind::openRouter, FakeOpenRouterService::kApiKey), std::nullopt);
  EXPECT_EQ(validate(ProviderKind::openRouter, "sk-or-v1-wrong"), ProviderFailure::Kind::authentication);
  EXPECT_EQ(validate(ProviderKind::ollamaCloud, FakeOllamaService::kApiKey), std::nullopt);
  EXPECT_EQ(validate(ProviderKind::ollamaCloud, "wrong-key"), ProviderFailure::Kind::authentication);
}

}  // namespace
}  // namespace glossweave
