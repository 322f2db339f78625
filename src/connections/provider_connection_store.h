#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/observable.h"
#include "base/sequence_checker.h"
#include "connections/provider_connection.h"
#include "connections/provider_kind.h"
#include "connections/selection_connection_intent.h"
#include "connections/user_defaults.h"
#include "core/domain/provider_descriptor.h"
#include "core/domain/translation_selection.h"

namespace glossweave {

// The persisted configuration: a version, the default provider and one record per kind.
struct StoredProviderConfiguration {
  std::int64_t version = 1;
  ProviderKind defaultProvider = ProviderKind::chatGPT;
  // Member name (a kind's raw value) to record.
  std::map<std::string, StoredProviderConnection> connections;
  // Members of "connections" named by no kind of this version (a newer version's), kept as read so
  // that running this version never erases them.
  std::map<std::string, json::Json> otherMembers;

  // Strict reading: throws on bytes that are not JSON, a missing required key, a value of the wrong
  // type, an unknown provider kind or spending policy, or a record or model that cannot be decoded.
  // Unknown members are ignored. The version is read, not checked.
  static StoredProviderConfiguration decode(std::string_view bytes);
  // Reads what can be read: nothing when the bytes are not a JSON object or "version" is not 1 (the
  // format is then unknown). Otherwise a record is kept whenever its "connectionID" reads, each of its
  // other fields that cannot be read takes the value it has when absent (no model, "automatic", the
  // kind's fresh spending policy, restoration allowed, no fingerprint), an unknown default provider
  // reads as ChatGPT, and members of unknown kinds go to `otherMembers`. `complete` becomes false when
  // anything was left out.
  static std::optional<StoredProviderConfiguration> decodeSalvaging(std::string_view bytes, bool& complete);
  // Compact JSON without whitespace; absent optional values left out.
  std::string encode() const;
};

// The three provider connections, the default provider and their persistence in the user defaults.
// Main executor only.
class ProviderConnectionStore : public Observable {
 public:
  static constexpr std::string_view kConfigurationKey = "Glossweave.providers.configuration.v1";
  static constexpr std::string_view kLegacyConfigurationKey = "Glossweave.translation.configuration";
  static constexpr std::string_view kPlanUsageAcknowledgedKey = "hasAcknowledgedChatGPTPlanUsage";
  // A stored configuration that cannot be used is kept under this key (then ".2", ".3"...; an existing
  // one is never replaced) before the fresh configuration takes its place, so the choices can be recovered.
  static constexpr std::string_view kUnusableConfigurationKey =
      "Glossweave.providers.configuration.v1.unusable";

  using Clock = std::function<WallTime()>;

  // Builds the three connections from the defaults (see the .cpp); without defaults every connection
  // starts fresh and nothing is written. Never fails. The store lives on `mainExecutor`.
  ProviderConnectionStore(Executor& mainExecutor, const std::vector<ProviderDescriptor>& descriptors,
                          UserDefaults* preferences, Clock now = {});

  ProviderKind defaultProvider() const { return defaultProvider_; }
  // A write alone is not stored: call persist() after it.
  void setDefaultProvider(ProviderKind kind) {
    sequence_.check();
    setProperty(defaultProvider_, kind);
  }
  ProviderConnection& connection(ProviderKind kind) const { return *connections_.at(kind); }
  const std::map<ProviderKind, std::unique_ptr<ProviderConnection>>& connections() const {
    return connections_;
  }
  UserDefaults* preferences() const { return preferences_; }
  WallTime now() const { return now_(); }
  // The key a stored configuration was kept under at this launch because it could not be used.
  const std::optional<std::string>& keptUnusableConfigurationKey() const { return keptUnusableKey_; }

  // Writes the configuration and reports whether the stored bytes read back equal the bytes written.
  bool persist();
  // Lower-case hexadecimal SHA-256 of the key's UTF-8 bytes exactly as given.
  static std::string fingerprint(std::string_view key);

  // --- reading ---
  SelectionConnectionIntent selectionCaptureIntent() const;
  ProviderConnection* connection(const ConnectionID& id) const;
  // The selection a translation on that connection would run against; throws the ProviderFailure that
  // stops it.
  TranslationSelection selection(ProviderKind kind) const;
  // Whether `selection(kind)` gives a selection now: nothing stops a translation on that connection.
  bool canTranslate(ProviderKind kind) const;
  bool isCurrent(const TranslationSelection& selection) const;

  // --- choices made in settings ---
  void setModel(const ModelDescriptor& model, ProviderKind kind);
  void setReasoning(const std::string& optionID, ProviderKind kind);
  void setFreeOnly(bool freeOnly, ProviderKind kind);
  void applyCatalog(const std::vector<ModelDescriptor>& models, ProviderKind kind);

  // --- identity and operations in flight ---
  void setConnecting(bool value, ProviderKind kind);
  void setCommitting(bool value, ProviderKind kind);
  ConnectionID replaceIdentity(ProviderKind kind, std::optional<std::string> label, bool authorized,
                               bool requiresPlanNotice, std::optional<std::string> credentialFingerprint);
  // Whether the key's fingerprint differed from the saved one (or none was saved).
  bool restoreCloudIdentity(ProviderKind kind, const std::string& key);
  ConnectionID beginDisconnect(ProviderKind kind);
  void finishDisconnect(ProviderKind kind, std::exception_ptr error);
  void acknowledgePlanUsage();

  // --- rate-limit restrictions ---
  std::optional<WallTime> recordInferenceFailure(const ProviderFailure& failure,
                                                 const TranslationSelection& selection);
  void clearRetry(const ConnectionID& connectionID, std::uint64_t epoch, const ModelReference& model,
                  const ProviderFailure& failure);

 private:
  std::map<std::string, StoredProviderConnection> records() const;

  SequenceChecker sequence_;
  ProviderKind defaultProvider_ = ProviderKind::chatGPT;
  std::map<ProviderKind, std::unique_ptr<ProviderConnection>> connections_;
  UserDefaults* preferences_;
  Clock now_;
  std::optional<std::string> keptUnusableKey_;
  std::map<std::string, json::Json> otherMembers_;
};

}  // namespace glossweave
