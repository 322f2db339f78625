/*
 * Sets a ProviderCoordinator with its connection store and registry on a manual executor, and
 * replaces the session, the authorization, the keychain and the back-ends with scripted fakes. A
 * test queues answers, calls the coordinator and then runs the executor; the callbacks append what
 * they are told to vectors that the test reads. The factory, the validation and the callbacks all
 * capture the fixture, so no task may run once its members are gone. The destructor therefore
 * drops the coordinator and drains the executor first.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "connections/connection_fixtures.h"
#include "connections/coordinator/coordinator_fakes.h"
#include "connections/provider_coordinator.h"

namespace glossweave {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConnectionID and not in the testing one.
inline void PrintTo(const ConnectionID& id, std::ostream* out) {
  *out << id.rawValue;
}
}  // namespace glossweave

namespace glossweave::testing {

// Takes the answer by value, so the coroutine frame owns it after the queue entry is popped. An
// answer of false becomes an authentication failure; an error in the answer itself passes through
// unchanged.
inline Task<void> validateWith(Answer<bool> answer) {
  bool valid = co_await answer.wait();
  if (!valid) throw ProviderFailure::plain(ProviderFailure::Kind::authentication);
}

inline Task<void> validationSucceeds() {
  co_return;
}

// The coordinator over fakes of the accounts layer and scripted back-ends, on the manual executor.
class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() {
    executor.setWallTime(WallTime(std::chrono::sys_days(std::chrono::January / 1 / 2026)));
    const auto descriptors = testDescriptors();
    // Descriptors are picked by position: 0 belongs to ChatGPT here, while the factory below uses
    // 1 for OpenRouter and 2 for any other kind.
    chatRepository = std::make_shared<ScriptedRepository>(descriptors[0]);
    chatRepository->setDefaultModels(
        catalog({kindModel(ProviderKind::chatGPT, "gpt-a", {"automatic", "low", "high"})}));
    chatRepository->setDefaultUsage(UsageQuery::balance,
                                    ScriptedReply<UsageReport>().succeed(UsageReport::unsupported()));
    // Each call puts a new repository in cloudRepositories in place of the previous key's. A
    // pointer taken earlier keeps counting calls on the earlier back-end.
    ProviderRegistry::CloudFactory factory = [this](ProviderKind kind, const std::string& key) {
      candidateKeys.push_back(key);
      auto repository =
          std::make_shared<ScriptedRepository>(testDescriptors()[kind == ProviderKind::openRouter ? 1 : 2]);
      auto models = catalog({kindModel(kind, "cloud-model")});
      // The gate is looked at only when the back-end is made, so a test has to set it before it
      // enters the key.
      if (cloudCatalogGate) models.pause(*cloudCatalogGate);
      repository->setDefaultModels(models);
      repository->setDefaultUsage(UsageQuery::balance,
                                  ScriptedReply<UsageReport>().succeed(UsageReport::unsupported()));
      cloudRepositories[kind] = repository;
      // Not a coroutine itself: it only picks a task, so nothing refers to the lambda's captures
      // once it has returned. With no queued answer the validation succeeds.
      return std::make_shared<ProviderRuntime>(executor, repository, [this]() -> Task<void> {
        if (validations.empty()) return validationSucceeds();
        auto answer = validations.front();
        validations.pop_front();
        return validateWith(answer);
      });
    };
    registry = std::make_unique<ProviderRegistry>(
        descriptors, std::make_shared<ProviderRuntime>(executor, chatRepository), factory);
    store = std::make_unique<ProviderConnectionStore>(executor, descriptors, &defaults,
                                                      [this] { return executor.wallNow(); });
    makeCoordinator();
  }

  // The drain runs in the destructor's body, while the keychain, the vectors and the store that
  // leftover tasks may touch still exist.
  ~CoordinatorTest() override {
    coordinator.reset();
    executor.runUntilIdle();
  }

  // On a second call the new coordinator is built before the assignment destroys the old one;
  // reset it first if the two must not overlap.
  void makeCoordinator() {
    coordinator = std::make_unique<ProviderCoordinator>(
        executor, *store, *registry, session, authorization, keychain.factory(), &defaults,
        [this](const std::string& url) { openedPages.push_back(url); });
    coordinator->setOnConnectionChanged([this](const ConnectionID& id, bool hadNoIdentity) {
      connectionChanges.push_back({id, hadNoIdentity});
    });
    coordinator->setOnReady([this](const ConnectionID& id) { readies.push_back(id); });
    coordinator->setOnAuthorizationChanged([this](bool active) { authorizationReports.push_back(active); });
  }

  static ScriptedReply<ModelCatalogSnapshot> catalog(std::vector<ModelDescriptor> models) {
    return ScriptedReply<ModelCatalogSnapshot>().succeed(ModelCatalogSnapshot{std::move(models), {}});
  }

  // Runs everything ready, waiting for answers from worker threads until `done`.
  void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(executor.runUntil(done)); }

  ProviderConnection& connection(ProviderKind kind) { return store->connection(kind); }

  // Signs ChatGPT in with an account that can use the plan and has accepted the notice.
  void signInChatGPT(ChatGPTAccount account = {"Test User", "me@example.com", true}) {
    defaults.setValue(ProviderConnectionStore::kPlanUsageAcknowledgedKey, true);
    // Queued before connect(), because the fake session throws on a sign-in that has no answer
    // waiting.
    auto answer = session->nextSignIn();
    coordinator->connect(ProviderKind::chatGPT);
    executor.runUntilIdle();
    answer.complete(account);
    executor.runUntilIdle();
  }

  // Installs a typed key for a cloud kind.
  void enterKey(ProviderKind kind, const std::string& key) {
    // Returns with the key still in flight when a queued validation is unanswered or the catalogue
    // gate is closed.
    coordinator->connectKey(key, kind);
    executor.runUntilIdle();
  }

  struct Change {
    ConnectionID id;
    bool hadNoIdentity;
    bool operator==(const Change&) const = default;
  };

  // Declared first and so destroyed last, after the coordinator, the store and the registry that
  // were given it.
  ManualExecutor executor;
  InMemoryUserDefaults defaults;
  std::shared_ptr<ScriptedRepository> chatRepository;
  std::map<ProviderKind, std::shared_ptr<ScriptedRepository>> cloudRepositories;
  std::vector<std::string> candidateKeys;
  std::deque<Answer<bool>> validations;
  // When set, the cloud catalogues wait at it.
  std::optional<Gate> cloudCatalogGate;
  std::unique_ptr<ProviderRegistry> registry;
  std::unique_ptr<ProviderConnectionStore> store;
  std::shared_ptr<FakeAppSession> session = std::make_shared<FakeAppSession>();
  std::shared_ptr<FakeOpenRouterAuthorizing> authorization = std::make_shared<FakeOpenRouterAuthorizing>();
  FakeKeychain keychain;
  std::vector<std::string> openedPages;
  std::vector<Change> connectionChanges;
  std::vector<ConnectionID> readies;
  std::vector<bool> authorizationReports;
  std::unique_ptr<ProviderCoordinator> coordinator;
};

}  // namespace glossweave::testing
