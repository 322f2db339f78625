// A connection's state as it is built from its record, and the store's operations: what a translation may
// run against, restrictions, choices made in settings, catalogues and identity changes.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/manual_executor.h"
#include "base/sequence_checker.h"
#include "connections/app_connection_error.h"
#include "connections/connection_fixtures.h"
#include "connections/provider_connection_store.h"
#include "connections/user_defaults.h"
#include "core/domain/json_coding.h"
#include "localization/l10n.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::kindModel;
using testing::testDescriptors;
using Kind = ProviderFailure::Kind;
using Scope = ProviderFailure::LimitScope;

// Counts the writes of the configuration.
class CountingDefaults final : public UserDefaults {
 public:
  // Reads and writes both go through to this store, so the connection store under test reads back
  // what it has written.
  InMemoryUserDefaults inner;
  int configurationWrites = 0;
  std::optional<json::Json> value(std::string_view key) const override { return inner.value(key); }
  bool setValue(std::string_view key, json::Json value) override {
    // Counts the attempt before forwarding it, whatever the inner store then returns. Writes under
    // other keys pass through uncounted.
    if (key == ProviderConnectionStore::kConfigurationKey) ++configurationWrites;
    return inner.setValue(key, std::move(value));
  }
  bool removeValue(std::string_view key) override { return inner.removeValue(key); }
  // The configuration is kept as JSON text under one key. value() throws when nothing has been
  // written yet, so call this only after an operation that persists.
  json::Json stored() const {
    return json::Json::parse(inner.string(ProviderConnectionStore::kConfigurationKey).value());
  }
};

// Builds a failure from the parts the restriction logic looks at: kind, retry time and scope. The
// scope is the model unless a test says otherwise.
ProviderFailure limit(Kind kind, std::optional<WallTime> retryAt, Scope scope = Scope::model) {
  return ProviderFailure(kind, retryAt, std::nullopt, std::nullopt, scope);
}

// The store reads its clock through a lambda over `now`, so a test moves time by changing that
// field, without advancing the executor. The clock value, the defaults and the executor are
// declared before the store because it uses them, and so they also outlive it.
class ConnectionStoreTest : public ::testing::Test {
 protected:
  WallTime now = WallTime(std::chrono::sys_days(std::chrono::January / 1 / 2026));
  CountingDefaults defaults;
  ManualExecutor main;
  ProviderConnectionStore store{main, testDescriptors(), &defaults, [this] { return now; }};

  ProviderConnection& chat() { return store.connection(ProviderKind::chatGPT); }
  ProviderConnection& router() { return store.connection(ProviderKind::openRouter); }

  // Connects OpenRouter with a key and selects a model.
  TranslationSelection connectRouter(const std::string& model = "or-a") {
    // The order counts. A new identity clears OpenRouter's model descriptor, so the model is set
    // after it; free-only is then lifted because that policy would refuse the model. The closing
    // selection() throws if any of this left the connection unable to translate. On a fresh store
    // the result has epoch 1.
    store.replaceIdentity(ProviderKind::openRouter, std::nullopt, true, false,
                          ProviderConnectionStore::fingerprint("k"));
    store.setModel(kindModel(ProviderKind::openRouter, model), ProviderKind::openRouter);
    store.setFreeOnly(false, ProviderKind::openRouter);
    return store.selection(ProviderKind::openRouter);
  }
};

// Here a missing failure is itself an error: an action that returns normally ends in a
// logic_error, so a comparison can never pass by accident. Exceptions other than ProviderFailure
// pass through.
Kind failureKind(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProviderFailure& failure) {
    return failure.kind();
  }
  throw std::logic_error("no failure");
}

// --- the connection built from its record ---

TEST(ProviderConnectionInit, UsesTheRecordOnlyWhereItFits) {
  const auto descriptors = testDescriptors();
  const auto& chatGPT = descriptors[0];
  // Takes the record by value, so each case can alter its own copy. The initial and known models
  // are ChatGPT's even when another kind is asked for. `fills` decides whether a record without a
  // model may take one from the known models.
  auto build = [&](StoredProviderConnection record, bool fills, ProviderKind kind = ProviderKind::chatGPT) {
    return std::make_unique<ProviderConnection>(kind, record, chatGPT.initialModel, chatGPT.knownModels,
                                                fills);
  };
  // The starting record names gpt-b with the option "high" but carries no model descriptor; the
  // cases below change one thing at a time.
  StoredProviderConnection base{"ID",         "gpt-b",     std::nullopt, "high", SpendingPolicy::freeOnly,
                                std::nullopt, std::nullopt};

  // A model of another provider, or of another identifier, contributes nothing.
  auto otherProvider = base;
  // The model identifier matches the selected one and only the provider differs, which shows that
  // the identifier alone is not enough.
  otherProvider.model = kindModel(ProviderKind::openRouter, "gpt-b");
  auto connection = build(otherProvider, false);
  EXPECT_EQ(connection->selectedModelID(), "gpt-b");
  EXPECT_EQ(connection->selectedModel(), std::nullopt);
  EXPECT_EQ(connection->reasoningOptionID(), "high");  // kept without a model when read from storage
  auto otherID = base;
  otherID.model = kindModel(ProviderKind::chatGPT, "gpt-c");
  EXPECT_EQ(build(otherID, false)->selectedModel(), std::nullopt);

  // A stored model whose options lack the stored one starts with its default.
  auto stored = base;
  // The stored option "high" is not among medium and low, so the model's default, medium, replaces
  // it.
  stored.model = kindModel(ProviderKind::chatGPT, "gpt-b", {"medium", "low"});
  connection = build(stored, false);
  ASSERT_TRUE(connection->selectedModel());
  EXPECT_EQ(connection->reasoningOptionID(), "medium");

  // A fresh record takes its descriptor from the documented models; without one it starts automatic.
  connection = build(base, true);
  ASSERT_TRUE(connection->selectedModel());
  // The two options come from the documented gpt-b, since the record had no model of its own.
  // "high" is among them and therefore survives.
  EXPECT_EQ(connection->selectedModel()->reasoningOptions.size(), 2u);
  EXPECT_EQ(connection->reasoningOptionID(), "high");
  auto undocumented = base;
  // No documented model has this identifier, so even with filling on there is no descriptor to
  // check "high" against, and the option falls back to "automatic". With filling off, the same
  // situation kept "high" above.
  undocumented.selectedModelID = "gpt-zzz";
  EXPECT_EQ(build(undocumented, true)->reasoningOptionID(), "automatic");

  // Free-only is OpenRouter's alone; a missing restoration flag allows restoring.
  EXPECT_EQ(connection->spendingPolicy(), SpendingPolicy::accountBilling);
  // The record is the same free-only one in both cases. Only the kind differs, and for ChatGPT the
  // stored policy is read as account billing.
  EXPECT_EQ(build(base, false, ProviderKind::openRouter)->spendingPolicy(), SpendingPolicy::freeOnly);
  EXPECT_TRUE(connection->restorationAllowed());
  // A newly built connection waits in the restoring phase at epoch 0, so the first identity it is
  // given has epoch 1.
  EXPECT_EQ(connection->phase(), ProviderConnectionPhase::restoring);
  EXPECT_EQ(connection->epoch(), 0u);
}

TEST_F(ConnectionStoreTest, NotifiesOnRealChangesButEveryErrorAssignment) {
  int notifications = 0;
  Subscription subscription = chat().observe([&] { ++notifications; });
  // Writing back the current option and model must stay silent, otherwise observers would run for
  // nothing.
  chat().setReasoningOptionID(chat().reasoningOptionID());
  chat().setSelectedModel(chat().selectedModel());
  EXPECT_EQ(notifications, 0);
  // The error is already null, yet both assignments notify: errors are not compared with the
  // previous value, unlike the option and the model. The count therefore reaches 2 here and 3
  // after the real change to "low".
  chat().setError(nullptr);
  chat().setError(nullptr);
  EXPECT_EQ(notifications, 2);
  chat().setReasoningOptionID("low");
  EXPECT_EQ(notifications, 3);
}

TEST_F(ConnectionStoreTest, ErrorMessageIsTheErrorsOwnTextElseTheUnavailableText) {
  EXPECT_EQ(chat().errorMessage(), std::nullopt);
  chat().setError(std::make_exception_ptr(AppConnectionError::invalidKey()));
  EXPECT_EQ(chat().errorMessage(), AppConnectionError::invalidKey().localizedDescription());
  // The text of a foreign exception is meant for developers, so "internal detail" must not reach
  // the user; the general text stands in for it.
  chat().setError(std::make_exception_ptr(std::runtime_error("internal detail")));
  EXPECT_EQ(chat().errorMessage(), L10n::string("common.unavailable"));
}

TEST_F(ConnectionStoreTest, RetryFailurePicksTheLaterRestrictionOfTheSelectedModel) {
  const ModelReference selected = chat().selectedModel()->reference;
  const auto early = limit(Kind::requestLimit, now + 1min);
  const auto late = limit(Kind::usageLimit, now + 5min);
  chat().setModelRestriction({ProviderID{"chatgpt"}, "gpt-b"}, late);  // not the selected model
  EXPECT_EQ(chat().retryFailure(), std::nullopt);
  chat().setModelRestriction(selected, early);
  EXPECT_EQ(chat().retryFailure(), early);
  // A restriction without a retry time cannot win against one that has a time, so the model's
  // restriction at one minute is still the one reported.
  chat().setConnectionRestriction(limit(Kind::requestLimit, std::nullopt, Scope::connection));
  EXPECT_EQ(chat().retryFailure(), early) << "a connection restriction without time loses";
  // Kind and time now equal those of the model's restriction, so the scope is the only thing that
  // shows which of the two was picked.
  chat().setConnectionRestriction(limit(Kind::requestLimit, now + 1min, Scope::connection));
  EXPECT_EQ(chat().retryFailure()->limitScope(), Scope::connection) << "equal times: the connection's";
  // This failure carries the model scope but is set directly as the connection's restriction. Its
  // five minutes beat the model's one minute, so the later time wins.
  chat().setConnectionRestriction(late);
  EXPECT_EQ(chat().retryFailure(), late);
}

// --- reading ---

TEST_F(ConnectionStoreTest, SelectionFailsForTheFirstReasonThatApplies) {
  // A fresh store has no identity yet, so the missing sign-in is reported first and the capture
  // intent has no epoch to offer.
  EXPECT_EQ(failureKind([&] { store.selection(ProviderKind::chatGPT); }), Kind::authentication);
  EXPECT_FALSE(store.canTranslate(ProviderKind::chatGPT));
  EXPECT_EQ(store.selectionCaptureIntent().epoch, std::nullopt);

  // The account is signed in but its plan notice is still open. That fails with the same kind as
  // no sign-in, and acknowledgePlanUsage() is what clears it.
  store.replaceIdentity(ProviderKind::chatGPT, "me@example.com", true, true, std::nullopt);
  EXPECT_EQ(failureKind([&] { store.selection(ProviderKind::chatGPT); }), Kind::authentication)
      << "plan notice";
  EXPECT_FALSE(store.canTranslate(ProviderKind::chatGPT));
  store.acknowledgePlanUsage();
  EXPECT_TRUE(store.canTranslate(ProviderKind::chatGPT));
  const auto selection = store.selection(ProviderKind::chatGPT);
  EXPECT_EQ(selection.connectionID, chat().id());
  EXPECT_EQ(selection.epoch, 1u);
  EXPECT_EQ(selection.model.reference.modelID, "gpt-a");
  EXPECT_EQ(store.selectionCaptureIntent(), (SelectionConnectionIntent{chat().id(), 1u}));
  EXPECT_TRUE(store.isCurrent(selection));

  // OpenRouter without a model; then a model the free-only policy refuses.
  store.replaceIdentity(ProviderKind::openRouter, std::nullopt, true, false, "f");
  // With an identity but no chosen model the failure is modelUnavailable. Once a paid model is
  // chosen, the free-only policy, still in force here, turns it into invalidConfiguration.
  EXPECT_EQ(failureKind([&] { store.selection(ProviderKind::openRouter); }), Kind::modelUnavailable);
  EXPECT_FALSE(store.canTranslate(ProviderKind::openRouter));
  store.setModel(kindModel(ProviderKind::openRouter, "paid"), ProviderKind::openRouter);
  EXPECT_EQ(failureKind([&] { store.selection(ProviderKind::openRouter); }), Kind::invalidConfiguration);
  EXPECT_FALSE(store.canTranslate(ProviderKind::openRouter));

  // Starting a disconnect raises the epoch, so a selection captured before it stops being current
  // at once, before the disconnect has finished.
  store.beginDisconnect(ProviderKind::chatGPT);
  EXPECT_FALSE(store.isCurrent(selection));
  EXPECT_EQ(failureKind([&] { store.selection(ProviderKind::chatGPT); }), Kind::authentication);
  EXPECT_EQ(store.selectionCaptureIntent().epoch, std::nullopt);
}

TEST_F(ConnectionStoreTest, ARestrictionBlocksUntilItsRetryTimeThoughItStaysRecorded) {
  const auto selection = connectRouter();
  const auto failure = limit(Kind::usageLimit, now + 1min);
  // The return value is the retry time that was recorded; an empty result means that nothing was
  // recorded.
  EXPECT_EQ(store.recordInferenceFailure(failure, selection), now + 1min);
  try {
    store.selection(ProviderKind::openRouter);
    FAIL() << "not restricted";
  } catch (const ProviderFailure& thrown) {
    // The stored failure itself is thrown again, with its kind, time and scope, so a caller can
    // show when to retry.
    EXPECT_EQ(thrown, failure);
  }
  EXPECT_FALSE(store.canTranslate(ProviderKind::openRouter));
  // 61 seconds take the clock just past the one-minute limit. The passing of time alone lifts the
  // block: the record is still counted below and goes only through clearRetry().
  now += 61s;
  EXPECT_NO_THROW(store.selection(ProviderKind::openRouter));
  EXPECT_TRUE(store.canTranslate(ProviderKind::openRouter));
  EXPECT_EQ(router().modelRestrictions().size(), 1u);

  // A restriction of a model that is not selected does not block.
  store.clearRetry(selection.connectionID, selection.epoch, selection.model.reference, failure);
  // The same connection and epoch with another model: the failure is filed under or-other, so or-a
  // stays usable even though the limit lasts an hour.
  auto other = selection;
  other.model = kindModel(ProviderKind::openRouter, "or-other");
  store.recordInferenceFailure(limit(Kind::requestLimit, now + 1h), other);
  EXPECT_NO_THROW(store.selection(ProviderKind::openRouter));
}

TEST_F(ConnectionStoreTest, RecordsOnlyFutureLimitsOfTheCurrentIdentity) {
  const auto selection = connectRouter();
  // Each call breaks one condition: a kind that is not a limit, no retry time, a time in the past,
  // and a time equal to now. The last shows that the retry time must be strictly later than the
  // clock.
  EXPECT_FALSE(store.recordInferenceFailure(limit(Kind::unavailable, now + 1min), selection));
  EXPECT_FALSE(store.recordInferenceFailure(limit(Kind::requestLimit, std::nullopt), selection));
  EXPECT_FALSE(store.recordInferenceFailure(limit(Kind::requestLimit, now - 1s), selection));
  EXPECT_FALSE(store.recordInferenceFailure(limit(Kind::requestLimit, now), selection));
  auto older = selection;
  // A failure can arrive after the key has been replaced. With epoch 0 against the current 1 it
  // belongs to the former identity and must not restrict the new one.
  older.epoch -= 1;
  EXPECT_FALSE(store.recordInferenceFailure(limit(Kind::requestLimit, now + 1min), older));
  EXPECT_TRUE(router().modelRestrictions().empty());
  EXPECT_FALSE(router().connectionRestriction());

  // Scope unknown is a model restriction; a second failure replaces the first, whose lifting then
  // leaves the newer one in place.
  const auto first = limit(Kind::usageLimit, now + 1min, Scope::unknown);
  const auto second = limit(Kind::usageLimit, now + 2min, Scope::unknown);
  store.recordInferenceFailure(first, selection);
  store.recordInferenceFailure(second, selection);
  // Lifting compares the whole failure, not just the model. The first ended at one minute and the
  // recorded one ends at two, so a late success tied to the first cannot remove the second.
  store.clearRetry(selection.connectionID, selection.epoch, selection.model.reference, first);
  EXPECT_EQ(router().modelRestrictions().at(selection.model.reference), second);
  store.clearRetry(selection.connectionID, selection.epoch + 1, selection.model.reference, second);
  EXPECT_EQ(router().modelRestrictions().size(), 1u) << "another epoch lifts nothing";
  store.clearRetry(selection.connectionID, selection.epoch, selection.model.reference, second);
  EXPECT_TRUE(router().modelRestrictions().empty());

  // A connection-wide limit is stored on the connection instead of under the model, and
  // clearRetry() finds it there although it is given a model reference.
  const auto wide = limit(Kind::requestLimit, now + 1min, Scope::connection);
  store.recordInferenceFailure(wide, selection);
  EXPECT_EQ(router().connectionRestriction(), wide);
  store.clearRetry(selection.connectionID, selection.epoch, selection.model.reference, wide);
  EXPECT_FALSE(router().connectionRestriction());
}

// --- choices ---

TEST_F(ConnectionStoreTest, ChoicesThatDoNotApplyChangeAndWriteNothing) {
  const int writes = defaults.configurationWrites;
  // Each choice is refused for its own reason: a model of another provider, a model without text,
  // free-only outside OpenRouter, an option the model lacks, and an option with no model selected.
  store.setModel(kindModel(ProviderKind::openRouter, "or-a"), ProviderKind::chatGPT);
  auto noText = kindModel(ProviderKind::chatGPT, "gpt-image");
  noText.supportsText = false;
  store.setModel(noText, ProviderKind::chatGPT);
  store.setFreeOnly(true, ProviderKind::chatGPT);
  store.setFreeOnly(true, ProviderKind::ollamaCloud);
  store.setReasoning("extreme", ProviderKind::chatGPT);
  store.setReasoning("automatic", ProviderKind::openRouter);  // no model selected
  EXPECT_EQ(defaults.configurationWrites, writes);
  EXPECT_EQ(chat().selectedModelID(), "gpt-a");

  // A model without the current option resets it to the model's default; the choice is written.
  store.setReasoning("low", ProviderKind::chatGPT);
  // The current option "low" is not offered by the new model, whose default is medium. The model
  // and the option change together in one write.
  store.setModel(kindModel(ProviderKind::chatGPT, "gpt-b", {"medium", "high"}), ProviderKind::chatGPT);
  EXPECT_EQ(chat().reasoningOptionID(), "medium");
  EXPECT_EQ(defaults.stored()["connections"]["chatgpt"]["selectedModelID"], "gpt-b");
  store.setReasoning("medium", ProviderKind::chatGPT);
  // The three writes are the option "low", the model gpt-b and the option "medium", though the
  // last was already in force.
  EXPECT_EQ(defaults.configurationWrites, writes + 3) << "setting the same option still writes";
}

TEST_F(ConnectionStoreTest, ACatalogueWithoutTheSelectedModelClearsItsDescriptorUntilItReturns) {
  // Only the descriptor goes; the identifier stays as the user's choice, which lets a later
  // catalogue restore it. In the stored record the model key is absent, not null.
  store.applyCatalog({kindModel(ProviderKind::chatGPT, "gpt-b")}, ProviderKind::chatGPT);
  EXPECT_EQ(chat().selectedModel(), std::nullopt);
  EXPECT_EQ(chat().selectedModelID(), "gpt-a");
  EXPECT_EQ(defaults.stored()["connections"]["chatgpt"].count("model"), 0u);

  // The returning model no longer offers the option: the default takes its place.
  store.setReasoning("low", ProviderKind::chatGPT);  // ignored: no model
  auto returning = kindModel(ProviderKind::chatGPT, "gpt-a", {"high", "automatic"});
  // The first entry has the right identifier but belongs to OpenRouter, so it must be skipped in
  // favour of ChatGPT's own. The option ends as "automatic" although "high" is listed first.
  store.applyCatalog({kindModel(ProviderKind::openRouter, "gpt-a"), returning}, ProviderKind::chatGPT);
  EXPECT_EQ(chat().selectedModel(), returning);
  EXPECT_EQ(chat().reasoningOptionID(), "automatic");

  const int writes = defaults.configurationWrites;
  // Applying an identical catalogue must not touch the stored configuration, so repeated refreshes
  // cost no writes.
  store.applyCatalog({returning}, ProviderKind::chatGPT);
  EXPECT_EQ(defaults.configurationWrites, writes) << "nothing changed";
}

// --- identity ---

TEST_F(ConnectionStoreTest, IdentityChangesRaiseTheEpochAndKeepTheChoices) {
  connectRouter("or-a");
  EXPECT_EQ(router().epoch(), 1u);
  // A new key may see other models, so OpenRouter's descriptor is dropped while the chosen
  // identifier stays. ChatGPT, changed below, keeps its descriptor.
  store.replaceIdentity(ProviderKind::openRouter, std::nullopt, true, false, "second");
  EXPECT_EQ(router().epoch(), 2u);
  EXPECT_EQ(router().selectedModel(), std::nullopt) << "the new key's catalogue supplies it again";
  EXPECT_EQ(router().selectedModelID(), "or-a");
  store.replaceIdentity(ProviderKind::chatGPT, "me", true, false, std::nullopt);
  EXPECT_TRUE(chat().selectedModel()) << "ChatGPT keeps its model";

  // The same key at launch: nothing changes or is written; another key: a new identity.
  const std::string fingerprint = ProviderConnectionStore::fingerprint("key-1");
  store.replaceIdentity(ProviderKind::openRouter, std::nullopt, true, false, fingerprint);
  const auto epoch = router().epoch();
  const int writes = defaults.configurationWrites;
  // The key is compared through its stored fingerprint. On a match the call returns false and the
  // epoch stays, so selections already captured remain valid; key-2 does not match and counts as a
  // new identity.
  EXPECT_FALSE(store.restoreCloudIdentity(ProviderKind::openRouter, "key-1"));
  EXPECT_EQ(router().epoch(), epoch);
  EXPECT_EQ(defaults.configurationWrites, writes);
  EXPECT_TRUE(store.restoreCloudIdentity(ProviderKind::openRouter, "key-2"));
  EXPECT_EQ(router().epoch(), epoch + 1);
  EXPECT_EQ(router().credentialFingerprint(), ProviderConnectionStore::fingerprint("key-2"));
  EXPECT_EQ(defaults.stored()["connections"]["openrouter"]["credentialFingerprint"],
            *router().credentialFingerprint());

  // The epoch goes up and the record is saved at the start of the disconnect, not at its end.
  // Restoring is forbidden and the fingerprint and model are removed, so a restart midway does not
  // bring the connection back; the chosen identifier is kept for the next key.
  const ConnectionID id = store.beginDisconnect(ProviderKind::openRouter);
  EXPECT_EQ(id, router().id());
  EXPECT_EQ(router().epoch(), epoch + 2);
  EXPECT_TRUE(router().isDisconnecting());
  EXPECT_EQ(router().phase(), ProviderConnectionPhase::disconnected);
  const auto record = defaults.stored()["connections"]["openrouter"];
  EXPECT_EQ(record["restorationAllowed"], false);
  EXPECT_EQ(record.count("credentialFingerprint"), 0u);
  EXPECT_EQ(record.count("model"), 0u);
  EXPECT_EQ(record["selectedModelID"], "or-a");
  // Even a failed removal ends the disconnecting state. The error stays on the connection so that
  // it can be shown.
  store.finishDisconnect(ProviderKind::openRouter, std::make_exception_ptr(std::runtime_error("keyring")));
  EXPECT_FALSE(router().isDisconnecting());
  EXPECT_TRUE(router().error());
}

#ifndef NDEBUG
TEST_F(ConnectionStoreTest, UseFromAnotherThreadIsCaughtAtOnce) {
  std::vector<std::string> misuses;
  // The handler records the misuse and returns, so the offending call carries on and later checks
  // are recorded too. It is in place before the thread starts, and the list is read only after
  // join(), so the two threads never use it at once.
  ScopedSequenceFailureHandler recorder(
      [&](const std::source_location& where) { misuses.emplace_back(where.function_name()); });
  store.setFreeOnly(false, ProviderKind::openRouter);  // on the store's executor: fine
  std::thread other([&] {
    // Called off the store's executor, this is caught twice: in setFreeOnly() and again in the
    // persist() it makes. The explicit persist() that follows is the third, at index 2.
    store.setFreeOnly(true, ProviderKind::openRouter);
    (void)store.persist();
  });
  other.join();
  ASSERT_EQ(misuses.size(), 3u);  // setFreeOnly and the persist it makes, then persist
  EXPECT_NE(misuses[0].find("setFreeOnly"), std::string::npos) << misuses[0];
  EXPECT_NE(misuses[2].find("persist"), std::string::npos) << misuses[2];
}
#endif

}  // namespace
}  // namespace glossweave
