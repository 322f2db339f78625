#pragma once

// Fakes of the accounts layer for the coordinator's scenarios on the manual executor. Every answer is
// held until the test gives it, so that the test decides what happens while an operation is in flight.

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/async_value.h"
#include "base/task.h"
#include "connections/connection_ports.h"
#include "connections/provider_registry.h"
#include "support/scripted_repository.h"

namespace glossweave::testing {

// An answer that a waiting task receives even when it was cancelled meanwhile, as a service that
// finishes its work regardless would give it: the wait runs on a worker thread (bounded by a deadline).
template <typename T>
class Latch {
 public:
  Latch()
      : promise_(std::make_shared<std::promise<T>>()),
        future_(promise_->get_future().share()),
        delivered_(std::make_shared<bool>(false)) {}
  void release(T value) { promise_->set_value(std::move(value)); }
  void fail(std::exception_ptr error) { promise_->set_exception(std::move(error)); }
  std::shared_future<T> future() const { return future_; }
  // True once the waiting task has resumed with the answer on its own executor (main thread only).
  bool delivered() const { return *delivered_; }
  void markDelivered() const { *delivered_ = true; }

 private:
  std::shared_ptr<std::promise<T>> promise_;
  std::shared_future<T> future_;
  std::shared_ptr<bool> delivered_;
};

template <typename T>
T waitForFuture(std::shared_future<T> future) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("the test never released the answer");
  return future.get();
}

template <typename T>
Task<T> awaitLatch(Latch<T> latch) {
  std::shared_future<T> future = latch.future();
  auto work = [future] { return waitForFuture(future); };
  T value = co_await onWorker(std::move(work));
  latch.markDelivered();
  co_return value;
}

template <typename T>
Task<T> awaitValue(AsyncValue<T> value) {
  co_return co_await value.wait();
}

// Either a cancellable answer (AsyncValue) or one that arrives despite cancellation (Latch).
template <typename T>
struct Answer {
  std::optional<AsyncValue<T>> value;
  std::optional<Latch<T>> latch;
  Task<T> wait() const {
    if (latch) return awaitLatch(*latch);
    return awaitValue(*value);
  }
};

class FakeAppSession final : public AppSession {
 public:
  std::deque<Answer<std::optional<ChatGPTAccount>>> accounts;
  std::deque<Answer<ChatGPTAccount>> signIns;
  std::optional<std::exception_ptr> signOutError;
  int signOutCalls = 0;
  std::string page = "https://idp.example/authorize";

  // The next sign-in waits for this answer.
  AsyncValue<ChatGPTAccount> nextSignIn() {
    AsyncValue<ChatGPTAccount> value;
    signIns.push_back({value, std::nullopt});
    return value;
  }
  Latch<ChatGPTAccount> nextSignInIgnoringCancellation() {
    Latch<ChatGPTAccount> latch;
    signIns.push_back({std::nullopt, latch});
    return latch;
  }
  AsyncValue<std::optional<ChatGPTAccount>> nextAccount() {
    AsyncValue<std::optional<ChatGPTAccount>> value;
    accounts.push_back({value, std::nullopt});
    return value;
  }

  Task<std::optional<ChatGPTAccount>> account() override {
    if (accounts.empty()) throw std::logic_error("unscripted account()");
    // The task holds its own copy of the answer; no copy of the whole answer is made here (g++ 12
    // at -O2 reports a false maybe-uninitialized for one).
    Task<std::optional<ChatGPTAccount>> waiting = accounts.front().wait();
    accounts.pop_front();
    return waiting;
  }
  Task<ChatGPTAccount> signIn(OpenURLFunction openURL) override {
    if (signIns.empty()) throw std::logic_error("unscripted signIn()");
    auto answer = signIns.front();
    signIns.pop_front();
    return runSignIn(page, std::move(openURL), std::move(answer));
  }
  Task<void> cancelSignIn() override { return nothing(); }
  Task<void> signOut() override {
    ++signOutCalls;
    return signOutError ? failWith(*signOutError) : nothing();
  }

 private:
  static Task<ChatGPTAccount> runSignIn(std::string page, OpenURLFunction openURL,
                                        Answer<ChatGPTAccount> answer) {
    co_await openURL(page);
    co_return co_await answer.wait();
  }
  static Task<void> nothing() { co_return; }
  static Task<void> failWith(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
  }
};

class FakeOpenRouterAuthorizing final : public OpenRouterAuthorizing {
 public:
  std::deque<AsyncValue<std::string>> answers;
  AsyncValue<std::string> next() {
    answers.emplace_back();
    return answers.back();
  }
  Task<std::string> authorize(OpenURLFunction openURL) override {
    if (answers.empty()) throw std::logic_error("unscripted authorize()");
    auto answer = answers.front();
    answers.pop_front();
    return run(std::move(openURL), answer);
  }
  Task<void> cancel() override { return nothing(); }

 private:
  static Task<std::string> run(OpenURLFunction openURL, AsyncValue<std::string> answer) {
    co_await openURL("https://openrouter.example/auth");
    co_return co_await answer.wait();
  }
  static Task<void> nothing() { co_return; }
};

// The keychain of the fakes: one key per (kind, connection), with optional held saves and failures.
class FakeKeychain {
 public:
  std::map<std::pair<ProviderKind, std::string>, std::string> keys;
  std::optional<std::exception_ptr> loadError;
  std::optional<std::exception_ptr> saveError;
  std::optional<std::exception_ptr> deleteError;
  // When set, the next save waits for it (its value is ignored).
  std::optional<Latch<bool>> heldSave;
  // When set, the next load waits for it; a cancelled wait ends at once and is counted.
  std::optional<AsyncValue<std::optional<std::string>>> heldLoad;
  int cancelledLoads = 0;
  int saves = 0;
  int deletes = 0;

  ProviderVaultFactory factory() {
    return [this](ProviderKind kind, const ConnectionID& id) -> std::shared_ptr<ProviderKeyStorage> {
      return std::make_shared<Storage>(this, std::make_pair(kind, id.rawValue));
    };
  }

 private:
  class Storage final : public ProviderKeyStorage {
   public:
    Storage(FakeKeychain* keychain, std::pair<ProviderKind, std::string> name)
        : keychain_(keychain), name_(name) {}
    Task<std::optional<std::string>> load() override {
      std::optional<AsyncValue<std::optional<std::string>>> held =
          std::exchange(keychain_->heldLoad, std::nullopt);
      return held ? holdLoad(keychain_, *held) : loadKey(keychain_, name_);
    }
    Task<void> save(std::string key) override {
      std::optional<Latch<bool>> held = std::exchange(keychain_->heldSave, std::nullopt);
      return saveKey(keychain_, name_, std::move(key), std::move(held));
    }
    Task<void> remove() override { return removeKey(keychain_, name_); }
    Task<void> removeOthers() override { return removeOtherKeys(keychain_, name_); }

   private:
    static Task<std::optional<std::string>> loadKey(FakeKeychain* keychain,
                                                    std::pair<ProviderKind, std::string> name) {
      if (keychain->loadError) std::rethrow_exception(*keychain->loadError);
      auto found = keychain->keys.find(name);
      if (found == keychain->keys.end()) co_return std::nullopt;
      co_return found->second;
    }
    static Task<std::optional<std::string>> holdLoad(FakeKeychain* keychain,
                                                     AsyncValue<std::optional<std::string>> held) {
      try {
        co_return co_await held.wait();
      } catch (const CancelledError&) {
        ++keychain->cancelledLoads;
        throw;
      }
    }
    static Task<void> saveKey(FakeKeychain* keychain, std::pair<ProviderKind, std::string> name,
                              std::string key, std::optional<Latch<bool>> held) {
      if (held) (void)co_await awaitLatch(*held);
      if (keychain->saveError) std::rethrow_exception(*keychain->saveError);
      keychain->keys[name] = key;
      ++keychain->saves;
    }
    static Task<void> removeKey(FakeKeychain* keychain, std::pair<ProviderKind, std::string> name) {
      ++keychain->deletes;
      if (keychain->deleteError) std::rethrow_exception(*keychain->deleteError);
      keychain->keys.erase(name);
      co_return;
    }
    static Task<void> removeOtherKeys(FakeKeychain* keychain, std::pair<ProviderKind, std::string> kept) {
      std::erase_if(keychain->keys, [&](const auto& entry) {
        return entry.first.first == kept.first && entry.first.second != kept.second;
      });
      co_return;
    }
    FakeKeychain* keychain_;
    std::pair<ProviderKind, std::string> name_;
  };
};

}  // namespace glossweave::testing
