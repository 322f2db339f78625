/*
 * Owns one connection for each provider kind, loads them from the preferences and writes them back
 * after changes. The constructor reads the stored text field by field, falls back to an older
 * setting, and builds every connection from what it found. Translations take a selection stamped
 * with the connection's epoch. Replacing or ending an identity raises that epoch, so later calls
 * carrying an older selection are recognised and ignored. Model, reasoning and spending choices
 * are checked against the provider before they are stored, and retry limits live only in memory.
 */
#include "connections/provider_connection_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <stdexcept>

#include "base/json.h"
#include "base/uuid.h"
#include "core/domain/json_coding.h"
#include "core/domain/reasoning_option.h"
#include "core/translation/translation_execution_policy.h"

namespace glossweave {

namespace {

using json::Json;

// Being noreturn lets the readers below use a value directly after the check that guards it.
[[noreturn]] void fail(const std::string& message) {
  throw JsonDecodingError(message);
}

// Null is treated like a missing member, in step with optionalMember. The returned reference
// points into the object, so it must not outlive the parsed document.
const Json& requiredMember(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) fail(std::string("missing ") + key);
  return *found;
}

// Null counts as absent, as the stored form never writes null.
const Json* optionalMember(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string requiredString(const Json& object, const char* key) {
  const Json& value = requiredMember(object, key);
  if (!value.is_string()) fail(std::string("not a string: ") + key);
  return value.get<std::string>();
}

// Absent and wrongly typed differ here: a missing or null member gives nothing, while a number,
// for example, throws.
std::optional<std::string> optionalString(const Json& object, const char* key) {
  const Json* value = optionalMember(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(std::string("not a string: ") + key);
  return value->get<std::string>();
}

// The strict reader: the first bad field throws and the whole record is lost. salvageRecord reads
// the same fields but gives up only the bad ones, so a field added here belongs there and in
// encodeRecord too.
StoredProviderConnection decodeRecord(const Json& object, const json::Document& document) {
  if (!object.is_object()) fail("record is not an object");
  StoredProviderConnection record;
  record.connectionID = requiredString(object, "connectionID");
  record.selectedModelID = optionalString(object, "selectedModelID");
  if (const Json* model = optionalMember(object, "model"))
    record.model = fromJson<ModelDescriptor>(*model, &document);
  record.reasoningOptionID = requiredString(object, "reasoningOptionID");
  record.spendingPolicy = fromJson<SpendingPolicy>(requiredMember(object, "spendingPolicy"), &document);
  if (const Json* allowed = optionalMember(object, "restorationAllowed")) {
    if (!allowed->is_boolean()) fail("restorationAllowed is not a Boolean");
    record.restorationAllowed = allowed->get<bool>();
  }
  record.credentialFingerprint = optionalString(object, "credentialFingerprint");
  return record;
}

// Empty optionals are left out rather than written as null, so a decoded record encodes back to
// the same set of members.
Json encodeRecord(const StoredProviderConnection& record) {
  Json object = Json::object();
  object["connectionID"] = record.connectionID;
  if (record.selectedModelID) object["selectedModelID"] = *record.selectedModelID;
  if (record.model) object["model"] = toJson(*record.model);
  object["reasoningOptionID"] = record.reasoningOptionID;
  object["spendingPolicy"] = toJson(record.spendingPolicy);
  if (record.restorationAllowed) object["restorationAllowed"] = *record.restorationAllowed;
  if (record.credentialFingerprint) object["credentialFingerprint"] = *record.credentialFingerprint;
  return object;
}

ProviderFailure plainFailure(ProviderFailure::Kind kind) {
  return ProviderFailure::plain(kind);
}

// Model references carry the provider as a string, so the kind is compared through its raw value.
bool supportsKind(const ModelDescriptor& model, ProviderKind kind) {
  return model.reference.providerID.rawValue == rawValue(kind);
}

}  // namespace

// --- the stored configuration ---

StoredProviderConfiguration StoredProviderConfiguration::decode(std::string_view bytes) {
  auto document = json::Document::parse(bytes);
  const Json& root = document.root();
  if (!root.is_object()) fail("configuration is not an object");
  StoredProviderConfiguration configuration;
  const Json& version = requiredMember(root, "version");
  if (!version.is_number_integer()) fail("version is not an integer");
  // An unsigned number above 1000000 becomes -1 before the conversion to a signed type, so a huge
  // value cannot wrap into a plausible version: 2000000 gives -1, while 1 stays 1.
  configuration.version = version.is_number_unsigned() && version.get<std::uint64_t>() > 1000000u
                              ? -1
                              : version.get<std::int64_t>();
  const std::string provider = requiredString(root, "defaultProvider");
  auto kind = fromRawValue<ProviderKind>(provider);
  if (!kind) fail("unknown default provider");
  configuration.defaultProvider = *kind;
  const Json& connections = requiredMember(root, "connections");
  if (!connections.is_object()) fail("connections is not an object");
  // Names are not checked against the known kinds here, so an unknown provider's member must still
  // decode as a record or the whole configuration fails.
  for (const auto& [name, record] : connections.items())
    configuration.connections.emplace(name, decodeRecord(record, document));
  return configuration;
}

namespace {

// The record's fields one by one; see decodeSalvaging.
std::optional<StoredProviderConnection> salvageRecord(ProviderKind kind, const Json& object,
                                                      const json::Document& document, bool& complete) {
  if (!object.is_object()) {
    complete = false;
    return std::nullopt;
  }
  StoredProviderConnection record;
  // The identifier is the one field without a fallback. A record lacking it is dropped, and the
  // store's constructor then makes a fresh connection with a new identifier.
  try {
    record.connectionID = requiredString(object, "connectionID");
  } catch (const std::exception&) {
    complete = false;
    return std::nullopt;
  }
  // Runs one read on its own. The readers assign only after decoding succeeded, so a throw leaves
  // the field at the value it had before and merely marks the result as incomplete.
  auto field = [&complete](auto read) {
    try {
      read();
    } catch (const std::exception&) {
      complete = false;
    }
  };
  field([&] { record.selectedModelID = optionalString(object, "selectedModelID"); });
  field([&] {
    if (const Json* model = optionalMember(object, "model"))
      record.model = fromJson<ModelDescriptor>(*model, &document);
  });
  // The fallback is set before the read, because a failed read leaves the field untouched. The
  // spending policy below follows the same order.
  record.reasoningOptionID = ReasoningOption::kAutomaticID;
  field([&] { record.reasoningOptionID = requiredString(object, "reasoningOptionID"); });
  // An OpenRouter record with an unreadable policy falls back to free models only, so damage to
  // the stored text does not switch the user to paid use.
  record.spendingPolicy =
      kind == ProviderKind::openRouter ? SpendingPolicy::freeOnly : SpendingPolicy::accountBilling;
  field([&] {
    record.spendingPolicy = fromJson<SpendingPolicy>(requiredMember(object, "spendingPolicy"), &document);
  });
  field([&] {
    if (const Json* allowed = optionalMember(object, "restorationAllowed")) {
      if (!allowed->is_boolean()) fail("restorationAllowed is not a Boolean");
      record.restorationAllowed = allowed->get<bool>();
    }
  });
  field([&] { record.credentialFingerprint = optionalString(object, "credentialFingerprint"); });
  return record;
}

}  // namespace

// Returns nothing when the text is no JSON object or its version is not 1, and leaves `complete`
// alone in that case, so the caller has to test both. `complete` is only ever lowered here; the
// caller sets it to true beforehand.
std::optional<StoredProviderConfiguration> StoredProviderConfiguration::decodeSalvaging(
    std::string_view bytes, bool& complete) {
  auto document = json::Document::tryParse(bytes);
  if (!document || !document->root().is_object()) return std::nullopt;
  const Json& root = document->root();
  auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
      (version->is_number_unsigned() && version->get<std::uint64_t>() != 1u))
    return std::nullopt;
  StoredProviderConfiguration configuration;
  auto provider = root.find("defaultProvider");
  std::optional<ProviderKind> kind;
  if (provider != root.end() && provider->is_string())
    kind = fromRawValue<ProviderKind>(provider->get_ref<const std::string&>());
  // An unknown or missing default provider costs only that choice: the connections are still read,
  // and the configuration keeps its initial default.
  if (kind)
    configuration.defaultProvider = *kind;
  else
    complete = false;
  auto connections = root.find("connections");
  // Without a connections object the default provider is still worth returning; the store's
  // constructor then makes a new connection for every kind.
  if (connections == root.end() || !connections->is_object()) {
    complete = false;
    return configuration;
  }
  for (const auto& [name, member] : connections->items()) {
    auto memberKind = fromRawValue<ProviderKind>(name);
    // A member under an unknown provider name is carried along as raw JSON and written back by
    // encode(). It does not count as a loss, so `complete` stays as it is.
    if (!memberKind) {
      configuration.otherMembers.emplace(name, member);
      continue;
    }
    if (auto record = salvageRecord(*memberKind, member, *document, complete))
      configuration.connections.emplace(name, std::move(*record));
  }
  return configuration;
}

std::string StoredProviderConfiguration::encode() const {
  Json root = Json::object();
  root["version"] = version;
  root["defaultProvider"] = std::string(rawValue(defaultProvider));
  Json records = Json::object();
  // The carried members go in first, so a real record would win if both had the same name.
  for (const auto& [name, member] : otherMembers) records[name] = member;
  for (const auto& [name, record] : connections) records[name] = encodeRecord(record);
  root["connections"] = std::move(records);
  return json::write(root);
}

// --- construction ---

ProviderConnectionStore::ProviderConnectionStore(Executor& mainExecutor,
                                                 const std::vector<ProviderDescriptor>& descriptors,
                                                 UserDefaults* preferences, Clock now)
    : sequence_(mainExecutor),
      preferences_(preferences),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  // Gives a pointer into the caller's vector, or null when the kind has no descriptor; it is used
  // only while the constructor runs.
  auto descriptorOf = [&](ProviderKind kind) -> const ProviderDescriptor* {
    for (const auto& descriptor : descriptors)
      if (descriptor.id.rawValue == rawValue(kind)) return &descriptor;
    return nullptr;
  };

  std::map<std::string, StoredProviderConnection> saved;
  bool loaded = false;
  // Something of the stored configuration could not be read (it is rewritten without it).
  bool incomplete = false;
  if (preferences_) {
    // A stored value that is not a string leaves the configuration empty, and so takes the same
    // path as unreadable text: it is kept aside and then replaced.
    if (auto stored = preferences_->value(kConfigurationKey)) {
      std::optional<StoredProviderConfiguration> configuration;
      bool complete = true;
      if (stored->is_string())
        configuration =
            StoredProviderConfiguration::decodeSalvaging(stored->get_ref<const std::string&>(), complete);
      if (configuration) {
        // Every record that reads keeps its identifier, so the keys stored under it stay reachable.
        defaultProvider_ = configuration->defaultProvider;
        saved = std::move(configuration->connections);
        otherMembers_ = std::move(configuration->otherMembers);
        loaded = true;
      }
      incomplete = !complete;
      if (!configuration || !complete) {
        // What could not be read is replaced below; keep the stored value as it was beside the new one
        // so the user's choices (and the identifiers of stored keys) can be recovered.
        for (int attempt = 1;; ++attempt) {
          // The first copy takes the plain key and later ones a number: if the plain key is taken,
          // attempt 2 tries the key with ".2" added. Earlier copies are thus never overwritten.
          // The loop ends at the first free key even if the write fails, and keptUnusableKey_ is
          // set only when it succeeded.
          std::string key(kUnusableConfigurationKey);
          if (attempt > 1) key += "." + std::to_string(attempt);
          if (preferences_->contains(key)) continue;
          if (preferences_->setValue(key, *stored)) keptUnusableKey_ = key;
          break;
        }
      }
    }
    if (!loaded) {
      // The older setting knew only a ChatGPT model and effort. An empty or missing model
      // identifier stays unset here; as nothing counts as loaded, the ProviderConnection
      // constructor then fills in the descriptor's initial model and replaces an effort which that
      // model does not offer.
      if (auto legacy = preferences_->dictionary(kLegacyConfigurationKey)) {
        StoredProviderConnection record;
        record.connectionID = Uuid::random().toString();
        auto model = legacy->find("modelID");
        if (model != legacy->end() && model->is_string() && !model->get_ref<const std::string&>().empty())
          record.selectedModelID = model->get<std::string>();
        auto effort = legacy->find("reasoningEffort");
        record.reasoningOptionID =
            effort != legacy->end() && effort->is_string() ? effort->get<std::string>() : std::string("low");
        record.spendingPolicy = SpendingPolicy::accountBilling;
        record.restorationAllowed = true;
        saved[std::string(rawValue(ProviderKind::chatGPT))] = std::move(record);
      }
    }
  }

  // Walks all kinds rather than the saved records, so each kind has a connection afterwards and
  // the lookup by kind can rely on it.
  for (ProviderKind kind : allCases<ProviderKind>()) {
    const ProviderDescriptor* descriptor = descriptorOf(kind);
    std::optional<ModelDescriptor> initialModel = descriptor ? descriptor->initialModel : std::nullopt;
    std::vector<ModelDescriptor> knownModels =
        descriptor ? descriptor->knownModels : std::vector<ModelDescriptor>{};
    const std::string name(rawValue(kind));
    auto found = saved.find(name);
    StoredProviderConnection record;
    bool hadRecord = found != saved.end();
    if (hadRecord) {
      record = found->second;
    } else {
      record.connectionID = Uuid::random().toString();
      if (initialModel) {
        record.selectedModelID = initialModel->reference.modelID;
        record.model = initialModel;
        record.reasoningOptionID = initialModel->defaultReasoningOptionID;
      } else {
        record.reasoningOptionID = ReasoningOption::kAutomaticID;
      }
      record.spendingPolicy =
          kind == ProviderKind::openRouter ? SpendingPolicy::freeOnly : SpendingPolicy::accountBilling;
      record.restorationAllowed = true;
    }
    // Documented models may fill gaps only where no stored record was read: on a first launch,
    // after the older setting, or for a kind new to the configuration. A stored record without a
    // descriptor keeps that gap until a catalogue arrives.
    const bool fillsGaps = !loaded || !hadRecord;
    connections_.emplace(
        kind, std::make_unique<ProviderConnection>(kind, record, initialModel, knownModels, fillsGaps));
  }

  if (!preferences_) return;
  if (!loaded) {
    // The older setting goes only once the new configuration is safely stored; a failed write keeps it
    // for the next launch.
    if (persist()) preferences_->removeValue(kLegacyConfigurationKey);
  } else if (incomplete || records() != saved) {
    // Rewrites the text when the live state differs from what was read. For example, a record
    // without restorationAllowed now holds true, and a kind without a record has gained one.
    persist();
  }
}

// --- writing ---

std::map<std::string, StoredProviderConnection> ProviderConnectionStore::records() const {
  // Takes the records from the live connections, so phase, authorisation, label, plan notice,
  // error and restrictions are not saved. restorationAllowed is always present in the result.
  std::map<std::string, StoredProviderConnection> result;
  for (const auto& [kind, connection] : connections_) {
    StoredProviderConnection record;
    record.connectionID = connection->id().rawValue;
    record.selectedModelID = connection->selectedModelID();
    record.model = connection->selectedModel();
    record.reasoningOptionID = connection->reasoningOptionID();
    record.spendingPolicy = connection->spendingPolicy();
    record.restorationAllowed = connection->restorationAllowed();
    record.credentialFingerprint = connection->credentialFingerprint();
    result.emplace(std::string(rawValue(kind)), std::move(record));
  }
  return result;
}

bool ProviderConnectionStore::persist() {
  sequence_.check();
  if (!preferences_) return false;
  StoredProviderConfiguration configuration;
  configuration.defaultProvider = defaultProvider_;
  configuration.connections = records();
  configuration.otherMembers = otherMembers_;
  std::string bytes;
  // Encoding may throw on content that JSON cannot hold. The stored value is then left as it was
  // and the change lives on in memory only.
  try {
    bytes = configuration.encode();
  } catch (const std::exception&) {
    return false;
  }
  preferences_->setValue(kConfigurationKey, bytes);
  // Success is judged by reading the text back, not by what setValue reports. The constructor
  // depends on this answer before it deletes the older setting.
  auto readBack = preferences_->string(kConfigurationKey);
  return readBack && *readBack == bytes;
}

std::string ProviderConnectionStore::fingerprint(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is 32 bytes long, which gives 64 characters of text.
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3f becomes '3' and then 'f'. The digits must stay lower case,
    // since restoreCloudIdentity compares the text exactly with the stored one.
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0f]);
  }
  return text;
}

// --- reading ---

SelectionConnectionIntent ProviderConnectionStore::selectionCaptureIntent() const {
  sequence_.check();
  const ProviderConnection& current = connection(defaultProvider_);
  SelectionConnectionIntent intent{current.id(), std::nullopt};
  // The epoch is filled in only for an established identity. A pending plan notice does not
  // prevent that, although such a connection cannot translate yet.
  if (current.hasEstablishedIdentity()) intent.epoch = current.epoch();
  return intent;
}

// Gives null for an identifier that no connection has. The store keeps ownership of the
// connection.
ProviderConnection* ProviderConnectionStore::connection(const ConnectionID& id) const {
  for (const auto& [kind, connection] : connections_)
    if (connection->id() == id) return connection.get();
  return nullptr;
}

namespace {

// The selection a translation on the kind's connection would run against, or the failure that stops it.
std::expected<TranslationSelection, ProviderFailure> selectionOrFailure(const ProviderConnectionStore& store,
                                                                        ProviderKind kind) {
  const ProviderConnection& current = store.connection(kind);
  // The order decides which failure is reported: a connection that is not usable gives an
  // authentication failure even when its model is missing too.
  if (!current.isUsable()) return std::unexpected(plainFailure(ProviderFailure::Kind::authentication));
  if (!current.selectedModel()) return std::unexpected(plainFailure(ProviderFailure::Kind::modelUnavailable));
  // retryFailure ignores the clock, so the time is compared here. A restriction whose time has
  // come, or that has none, no longer blocks even while it is still recorded.
  if (auto restriction = current.retryFailure();
      restriction && restriction->retryAt() && *restriction->retryAt() > store.now())
    return std::unexpected(*restriction);
  TranslationSelection selection;
  selection.connectionID = current.id();
  selection.epoch = current.epoch();
  selection.model = *current.selectedModel();
  selection.reasoningOptionID = current.reasoningOptionID();
  selection.spendingPolicy = current.spendingPolicy();
  if (std::optional<ProviderFailure> failure = TranslationExecutionPolicy::failure(selection))
    return std::unexpected(*failure);
  return selection;
}

}  // namespace

TranslationSelection ProviderConnectionStore::selection(ProviderKind kind) const {
  sequence_.check();
  std::expected<TranslationSelection, ProviderFailure> selection = selectionOrFailure(*this, kind);
  // Throws the failure by value, so callers catch ProviderFailure. canTranslate asks the same
  // function and therefore applies the same conditions without throwing.
  if (!selection) throw selection.error();
  return *std::move(selection);
}

bool ProviderConnectionStore::canTranslate(ProviderKind kind) const {
  sequence_.check();
  return selectionOrFailure(*this, kind).has_value();
}

bool ProviderConnectionStore::isCurrent(const TranslationSelection& selection) const {
  sequence_.check();
  const ProviderConnection* current = connection(selection.connectionID);
  // A selection taken at epoch 4 is out of date once the identity moved to 5, even though the
  // connection identifier is the same. A changed model or an active retry limit does not matter
  // here.
  return current && current->epoch() == selection.epoch && current->isUsable();
}

// --- choices ---

void ProviderConnectionStore::setModel(const ModelDescriptor& model, ProviderKind kind) {
  sequence_.check();
  // A model of another provider or one without text support is ignored without an error, and
  // nothing is written.
  if (!supportsKind(model, kind) || !model.supportsText) return;
  ProviderConnection& current = connection(kind);
  current.setSelectedModelID(model.reference.modelID);
  current.setSelectedModel(model);
  // The user's reasoning option is kept if the new model offers it too; otherwise the new model's
  // default takes its place.
  if (!offersReasoningOption(model, current.reasoningOptionID()))
    current.setReasoningOptionID(model.defaultReasoningOptionID);
  persist();
}

void ProviderConnectionStore::setReasoning(const std::string& optionID, ProviderKind kind) {
  sequence_.check();
  ProviderConnection& current = connection(kind);
  // Without a descriptor no option can be checked, so the choice is ignored until a model is
  // known.
  if (!current.selectedModel() || !offersReasoningOption(*current.selectedModel(), optionID)) return;
  current.setReasoningOptionID(optionID);
  persist();
}

void ProviderConnectionStore::setFreeOnly(bool freeOnly, ProviderKind kind) {
  sequence_.check();
  // Other kinds are held at accountBilling by the ProviderConnection constructor, and this check
  // keeps them there.
  if (kind != ProviderKind::openRouter) return;
  connection(kind).setSpendingPolicy(freeOnly ? SpendingPolicy::freeOnly : SpendingPolicy::accountBilling);
  persist();
}

void ProviderConnectionStore::applyCatalog(const std::vector<ModelDescriptor>& models, ProviderKind kind) {
  sequence_.check();
  ProviderConnection& current = connection(kind);
  // The identifier is what the user chose, and the catalogue only supplies its descriptor. If the
  // catalogue lacks the model, the descriptor is cleared but the identifier stays, so a later
  // catalogue can bring the model back.
  if (!current.selectedModelID()) return;
  const std::string& selectedID = *current.selectedModelID();
  std::optional<ModelDescriptor> match;
  for (const auto& model : models) {
    if (supportsKind(model, kind) && model.reference.modelID == selectedID && model.supportsText) {
      match = model;
      break;
    }
  }
  // The whole descriptor is compared, so changed details of the same model are taken over, while
  // an identical catalogue causes neither a notification nor a write.
  const bool modelChanged = match != current.selectedModel();
  if (modelChanged) current.setSelectedModel(match);
  if (match && !offersReasoningOption(*match, current.reasoningOptionID())) {
    current.setReasoningOptionID(match->defaultReasoningOptionID);
    persist();
  } else if (modelChanged) {
    persist();
  }
}

// --- identity ---

void ProviderConnectionStore::setConnecting(bool value, ProviderKind kind) {
  sequence_.check();
  ProviderConnection& current = connection(kind);
  current.setConnecting(value);
  // A new attempt clears the previous error; ending an attempt leaves the error in place so that
  // it can be shown.
  if (value) current.setError(nullptr);
}

void ProviderConnectionStore::setCommitting(bool value, ProviderKind kind) {
  sequence_.check();
  connection(kind).setCommitting(value);
}

ConnectionID ProviderConnectionStore::replaceIdentity(ProviderKind kind, std::optional<std::string> label,
                                                      bool authorized, bool requiresPlanNotice,
                                                      std::optional<std::string> credentialFingerprint) {
  sequence_.check();
  ProviderConnection& current = connection(kind);
  // The epoch goes up even when the same account signs in again. Selections taken before fail
  // isCurrent from here on, and their late failures can no longer restrict the new identity.
  current.incrementEpoch();
  current.clearModelRestrictions();
  current.setConnectionRestriction(std::nullopt);
  current.setPhase(ProviderConnectionPhase::connected);
  current.setAuthorized(authorized);
  current.setRequiresPlanNotice(requiresPlanNotice);
  current.setAccountLabel(std::move(label));
  current.setRestorationAllowed(true);
  current.setCredentialFingerprint(std::move(credentialFingerprint));
  current.setConnecting(false);
  current.setError(nullptr);
  // Other providers must confirm the model against the new key's catalogue. The identifier is
  // kept, so applyCatalog can restore the descriptor; until then selection() reports the model as
  // unavailable.
  if (kind != ProviderKind::chatGPT) current.setSelectedModel(std::nullopt);
  persist();
  return current.id();
}

bool ProviderConnectionStore::restoreCloudIdentity(ProviderKind kind, const std::string& key) {
  sequence_.check();
  ProviderConnection& current = connection(kind);
  const std::string computed = fingerprint(key);
  // A missing stored fingerprint differs from any computed one, so a record without it is treated
  // as holding a new key.
  const bool changed = current.credentialFingerprint() != computed;
  // Only a different key counts as a new identity. With the same key the epoch, the restrictions
  // and the model descriptor survive, so the connection is usable without waiting for a catalogue.
  if (changed) {
    current.incrementEpoch();
    current.clearModelRestrictions();
    current.setConnectionRestriction(std::nullopt);
    current.setSelectedModel(std::nullopt);
    current.setCredentialFingerprint(computed);
    persist();
  }
  current.setPhase(ProviderConnectionPhase::connected);
  current.setAuthorized(true);
  current.setAccountLabel(std::nullopt);
  current.setRequiresPlanNotice(false);
  return changed;
}

// First half of a disconnect, to be ended by finishDisconnect. The connection keeps its
// identifier, which is returned, and its chosen model identifier.
ConnectionID ProviderConnectionStore::beginDisconnect(ProviderKind kind) {
  sequence_.check();
  ProviderConnection& current = connection(kind);
  current.incrementEpoch();
  current.clearModelRestrictions();
  current.setConnectionRestriction(std::nullopt);
  // Saved by persist() below, so the refusal to restore outlasts this run even if the rest of the
  // disconnect fails.
  current.setRestorationAllowed(false);
  current.setCredentialFingerprint(std::nullopt);
  current.setDisconnecting(true);
  current.setConnecting(false);
  current.setPhase(ProviderConnectionPhase::disconnected);
  current.setAuthorized(false);
  current.setRequiresPlanNotice(false);
  current.setAccountLabel(std::nullopt);
  current.setError(nullptr);
  current.setSelectedModel(std::nullopt);
  persist();
  return current.id();
}

void ProviderConnectionStore::finishDisconnect(ProviderKind kind, std::exception_ptr error) {
  sequence_.check();
  ProviderConnection& current = connection(kind);
  // The flag falls whether or not the disconnect succeeded. A null error clears the shown one, and
  // the phase stays disconnected as beginDisconnect set it.
  current.setDisconnecting(false);
  current.setError(std::move(error));
}

void ProviderConnectionStore::acknowledgePlanUsage() {
  sequence_.check();
  // Nothing is written, because the saved record has no field for the notice.
  connection(ProviderKind::chatGPT).setRequiresPlanNotice(false);
}

// --- restrictions ---

std::optional<WallTime> ProviderConnectionStore::recordInferenceFailure(
    const ProviderFailure& failure, const TranslationSelection& selection) {
  sequence_.check();
  ProviderConnection* current = connection(selection.connectionID);
  // A failure from a translation that began under an earlier identity says nothing about the
  // present one and is dropped.
  if (!current || current->epoch() != selection.epoch || !current->isUsable()) return std::nullopt;
  if (failure.kind() != ProviderFailure::Kind::requestLimit &&
      failure.kind() != ProviderFailure::Kind::usageLimit)
    return std::nullopt;
  // A time point is always finite here; the extremes stand for "never" and are refused as such.
  if (!failure.retryAt() || *failure.retryAt() == WallTime::max() || *failure.retryAt() == WallTime::min())
    return std::nullopt;
  // A retry time equal to the present is already over and is refused, in line with the strict
  // comparison in selectionOrFailure.
  if (!(*failure.retryAt() > now())) return std::nullopt;
  // A limit on the connection blocks every model of it, while any other scope blocks only the
  // model that was used. The returned time tells the caller that a restriction was recorded.
  if (failure.limitScope() == ProviderFailure::LimitScope::connection)
    current->setConnectionRestriction(failure);
  else
    current->setModelRestriction(selection.model.reference, failure);
  return failure.retryAt();
}

void ProviderConnectionStore::clearRetry(const ConnectionID& connectionID, std::uint64_t epoch,
                                         const ModelReference& model, const ProviderFailure& failure) {
  sequence_.check();
  ProviderConnection* current = connection(connectionID);
  if (!current || current->epoch() != epoch) return;
  if (failure.limitScope() == ProviderFailure::LimitScope::connection) {
    // Cleared only if it is still the same failure. When a newer limit has replaced it in the
    // meantime, a late call for the old one leaves the newer in force.
    if (current->connectionRestriction() == failure) current->setConnectionRestriction(std::nullopt);
    return;
  }
  // The model comes from the caller, not from the present selection, so a restriction can be
  // lifted after the user has switched to another model.
  auto found = current->modelRestrictions().find(model);
  if (found != current->modelRestrictions().end() && found->second == failure)
    current->removeModelRestriction(model);
}

}  // namespace glossweave
