// The production keychain backend: the desktop's Secret Service (gnome-keyring, KWallet...) reached
// through libsecret. Secrets travel over an encrypted Secret Service session; nothing is written to a
// file by this process.

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "auth/keychain/keychain_backend.h"

namespace glossweave {
namespace {

std::atomic<std::chrono::milliseconds::rep> callTimeout{SecretServiceTimeouts{}.call.count()};
std::atomic<std::chrono::milliseconds::rep> promptTimeout{SecretServiceTimeouts{}.prompt.count()};

// The time limit of one Secret Service call: a cancellable that a watcher thread cancels when the
// limit has passed. libsecret's blocking calls run their own main loop, so a timer on a main context
// of ours would never be dispatched while they wait; the watcher works whatever loop they run.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Whether the call was cancelled because its time ran out.
  bool expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// A deadline for a call that answers at once, and one for a call that may wait for the user.
CallDeadline callDeadline() {
  return CallDeadline(std::chrono::milliseconds(callTimeout.load()));
}
CallDeadline promptDeadline() {
  return CallDeadline(std::chrono::milliseconds(promptTimeout.load()));
}

const SecretSchema* itemSchema() {
  static const SecretSchema schema = {
      "org.glossweave.Glossweave.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"settings_folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

GWStatus statusFor(const GError* error) {
  if (error == nullptr) return GWStatusKeyringFailure;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return GWStatusKeyringLocked;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return GWStatusItemNotFound;
      default:
        return GWStatusRefused;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        return GWStatusKeyringUnavailable;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return GWStatusRefused;
      default:
        return GWStatusKeyringFailure;
    }
  }
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_CANCELLED) return GWStatusPromptDismissed;
    if (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_FOUND)
      return GWStatusKeyringUnavailable;
  }
  return GWStatusKeyringFailure;
}

// Takes ownership of the error. A call whose time ran out reports the keyring as unreachable.
GWStatus consume(GError* error, const CallDeadline& deadline) {
  GWStatus status = deadline.expired() ? GWStatusKeyringUnavailable : statusFor(error);
  if (error != nullptr) g_error_free(error);
  return status;
}

struct Attributes {
  explicit Attributes(const GWKeychainQuery& query)
      : table(secret_attributes_build(itemSchema(), "service", query.service, "account", query.account,
                                      "synchronizable", "false", nullptr)) {}
  ~Attributes() {
    if (table != nullptr) g_hash_table_unref(table);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

struct ItemList {
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  GList* items = nullptr;
};

class SecretServiceBackend final : public KeychainBackend {
 public:
  GWStatus getUserInteractionAllowed(bool& allowed) override {
    allowed = interactionAllowed_.load();
    return GWStatusSuccess;
  }

  GWStatus setUserInteractionAllowed(bool allowed) override {
    interactionAllowed_.store(allowed);
    return GWStatusSuccess;
  }

  GWStatus copyMatching(const GWKeychainQuery& query, GWKeychainData** result) override {
    ItemList found;
    if (GWStatus status = search(query, found); status != GWStatusSuccess) return status;
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (GWStatus status = unlock(item); status != GWStatusSuccess) return status;
    if (!query.returnData || result == nullptr) return GWStatusSuccess;

    GError* error = nullptr;
    CallDeadline deadline = callDeadline();
    if (!secret_item_load_secret_sync(item, deadline.cancellable(), &error)) return consume(error, deadline);
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return GWStatusRefused;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    *result = makeKeychainData(bytes, length);
    secret_value_unref(value);
    return *result != nullptr ? GWStatusSuccess : GWStatusKeyringFailure;
  }

  GWStatus update(const GWKeychainQuery& query, const GWKeychainAttributes& attributes,
                  const std::string& settingsFolder) override {
    ItemList found;
    if (GWStatus status = search(query, found); status != GWStatusSuccess) return status;
    for (GList* node = found.items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (GWStatus status = unlock(item); status != GWStatusSuccess) return status;
      GError* error = nullptr;
      if (attributes.data != nullptr) {
        SecretValue* value =
            secret_value_new(reinterpret_cast<const gchar*>(attributes.data),
                             static_cast<gssize>(attributes.dataLength), "application/octet-stream");
        CallDeadline deadline = callDeadline();
        bool stored = secret_item_set_secret_sync(item, value, deadline.cancellable(), &error);
        secret_value_unref(value);
        if (!stored) return consume(error, deadline);
      }
      if (attributes.label != nullptr) {
        CallDeadline deadline = callDeadline();
        if (!secret_item_set_label_sync(item, attributes.label, deadline.cancellable(), &error)) {
          return consume(error, deadline);
        }
      }
      if (GWStatus status = adopt(item, settingsFolder); status != GWStatusSuccess) return status;
    }
    return GWStatusSuccess;
  }

  // Gives an item stored without a mark the mark of `settingsFolder` (none when that is empty), and
  // one marked with another path of the same folder (an earlier version's, through a symbolic link)
  // the canonical mark, so that the clean-up of replaced keys finds it.
  GWStatus adopt(SecretItem* item, const std::string& settingsFolder) {
    if (settingsFolder.empty()) return GWStatusSuccess;
    GHashTable* attributes = secret_item_get_attributes(item);
    if (attributes == nullptr) return GWStatusSuccess;
    GWStatus status = GWStatusSuccess;
    const auto* mark = static_cast<const char*>(g_hash_table_lookup(attributes, "settings_folder"));
    if (mark == nullptr || (settingsFolder != mark && sameFolder(mark, settingsFolder))) {
      // The item's own table is not to be changed: a copy with the mark added replaces it.
      GHashTable* marked = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
      GHashTableIter iterator;
      gpointer key = nullptr;
      gpointer value = nullptr;
      g_hash_table_iter_init(&iterator, attributes);
      while (g_hash_table_iter_next(&iterator, &key, &value))
        g_hash_table_insert(marked, g_strdup(static_cast<const char*>(key)),
                            g_strdup(static_cast<const char*>(value)));
      g_hash_table_insert(marked, g_strdup("settings_folder"), g_strdup(settingsFolder.c_str()));
      GError* error = nullptr;
      CallDeadline deadline = callDeadline();
      if (!secret_item_set_attributes_sync(item, itemSchema(), marked, deadline.cancellable(), &error))
        status = consume(error, deadline);
      g_hash_table_unref(marked);
    }
    g_hash_table_unref(attributes);
    return status;
  }

  // Whether two marks name one folder on this machine (plain paths only: an escaped mark names a
  // folder that is not UTF-8, compared as it is).
  static bool sameFolder(const std::string& mark, const std::string& other) {
    if (mark.empty() || mark.front() != '/' || other.empty() || other.front() != '/') return false;
    std::error_code error;
    return std::filesystem::equivalent(mark, other, error) && !error;
  }

  GWStatus add(const GWKeychainItem& item, const std::string& settingsFolder) override {
    if (item.query.service == nullptr || item.query.account == nullptr) return GWStatusInvalidArgument;
    SecretService* service = nullptr;
    if (GWStatus status = connect(service); status != GWStatusSuccess) return status;

    GError* error = nullptr;
    SecretCollection* collection = nullptr;
    {
      CallDeadline deadline = callDeadline();
      collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
      if (error != nullptr) return consume(error, deadline);
    }
    // Without a default collection, storing would have to create one, which always prompts.
    const bool createsCollection = collection == nullptr;
    if (createsCollection && !interactionAllowed_.load()) return GWStatusKeyringLocked;
    if (collection != nullptr) {
      bool locked = secret_collection_get_locked(collection);
      GWStatus status = GWStatusSuccess;
      if (locked) status = unlockObject(service, collection);
      g_object_unref(collection);
      if (status != GWStatusSuccess) return status;
    }

    Attributes attributes(item.query);
    if (attributes.table == nullptr) return GWStatusInvalidArgument;
    if (!settingsFolder.empty()) {
      g_hash_table_insert(attributes.table, g_strdup("settings_folder"), g_strdup(settingsFolder.c_str()));
    }
    SecretValue* value = secret_value_new(
        reinterpret_cast<const gchar*>(
            item.attributes.data != nullptr ? item.attributes.data : reinterpret_cast<const uint8_t*>("")),
        static_cast<gssize>(item.attributes.dataLength), "application/octet-stream");
    CallDeadline deadline = createsCollection ? promptDeadline() : callDeadline();
    bool stored = secret_service_store_sync(
        service, itemSchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
        item.attributes.label != nullptr ? item.attributes.label : "", value, deadline.cancellable(), &error);
    secret_value_unref(value);
    return stored ? GWStatusSuccess : consume(error, deadline);
  }

  GWStatus remove(const GWKeychainQuery& query) override {
    ItemList found;
    if (GWStatus status = search(query, found); status != GWStatusSuccess) return status;
    for (GList* node = found.items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (GWStatus status = unlock(item); status != GWStatusSuccess) return status;
      GError* error = nullptr;
      CallDeadline deadline = callDeadline();
      if (!secret_item_delete_sync(item, deadline.cancellable(), &error)) return consume(error, deadline);
    }
    return GWStatusSuccess;
  }

  GWStatus removeOthers(const GWKeychainQuery& keep, const std::string& settingsFolder) override {
    if (keep.service == nullptr || keep.account == nullptr) return GWStatusInvalidArgument;
    SecretService* service = nullptr;
    if (GWStatus status = connect(service); status != GWStatusSuccess) return status;
    ItemList found;
    {
      GHashTable* attributes =
          secret_attributes_build(itemSchema(), "service", keep.service, "synchronizable", "false",
                                  "settings_folder", settingsFolder.c_str(), nullptr);
      // libsecret builds no table from a value that is not UTF-8; an empty one would match all.
      if (attributes == nullptr) return GWStatusInvalidArgument;
      GError* error = nullptr;
      CallDeadline deadline = callDeadline();
      found.items = secret_service_search_sync(service, itemSchema(), attributes, SECRET_SEARCH_ALL,
                                               deadline.cancellable(), &error);
      g_hash_table_unref(attributes);
      if (error != nullptr) return consume(error, deadline);
    }
    bool anyOther = false;
    bool leftLocked = false;
    for (GList* node = found.items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      // An item's attributes can be read while it is locked; its secret is never loaded here.
      GHashTable* attributes = secret_item_get_attributes(item);
      const auto* account = attributes != nullptr
                                ? static_cast<const char*>(g_hash_table_lookup(attributes, "account"))
                                : nullptr;
      // An item without an account was not written through these functions: left alone.
      const bool other = account != nullptr && g_strcmp0(account, keep.account) != 0;
      if (attributes != nullptr) g_hash_table_unref(attributes);
      if (!other) continue;
      anyOther = true;
      if (GWStatus status = unlock(item); status == GWStatusKeyringLocked) {
        leftLocked = true;
        continue;
      } else if (status != GWStatusSuccess) {
        return status;
      }
      GError* error = nullptr;
      CallDeadline deadline = callDeadline();
      if (!secret_item_delete_sync(item, deadline.cancellable(), &error)) return consume(error, deadline);
    }
    if (!anyOther) return GWStatusItemNotFound;
    return leftLocked ? GWStatusKeyringLocked : GWStatusSuccess;
  }

 private:
  // Opens (or re-opens, after the bus went away) the Secret Service session.
  GWStatus connect(SecretService*& service) {
    if (service_ != nullptr && g_dbus_connection_is_closed(bus_)) {
      g_clear_object(&service_);
      secret_service_disconnect();
      g_clear_object(&bus_);
    }
    if (service_ == nullptr) {
      GError* error = nullptr;
      {
        CallDeadline deadline = callDeadline();
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error);
      }
      if (bus_ == nullptr) {
        g_clear_error(&error);
        return GWStatusKeyringUnavailable;
      }
      // A keyring that goes away must not take the whole process with it.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      // Collections are not loaded: cached item and collection proxies could report a lock state
      // that has since changed, and every lookup here must see the keyring as it is now.
      {
        CallDeadline deadline = callDeadline();
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
      }
      if (service_ == nullptr) {
        g_clear_error(&error);
        secret_service_disconnect();
        g_clear_object(&bus_);
        return GWStatusKeyringUnavailable;
      }
    }
    service = service_;
    return GWStatusSuccess;
  }

  GWStatus search(const GWKeychainQuery& query, ItemList& found) {
    if (query.service == nullptr || query.account == nullptr) return GWStatusInvalidArgument;
    SecretService* service = nullptr;
    if (GWStatus status = connect(service); status != GWStatusSuccess) return status;
    Attributes attributes(query);
    if (attributes.table == nullptr) return GWStatusInvalidArgument;
    GError* error = nullptr;
    // Locked items are listed too, without unlocking anything or loading secrets.
    CallDeadline deadline = callDeadline();
    found.items = secret_service_search_sync(service, itemSchema(), attributes.table, SECRET_SEARCH_ALL,
                                             deadline.cancellable(), &error);
    if (error != nullptr) return consume(error, deadline);
    return found.items == nullptr ? GWStatusItemNotFound : GWStatusSuccess;
  }

  GWStatus unlock(SecretItem* item) {
    if (!secret_item_get_locked(item)) return GWStatusSuccess;
    return unlockObject(service_, item);
  }

  // Unlocks an item or a collection. Only while interaction is allowed: unlocking may show a prompt.
  GWStatus unlockObject(SecretService* service, gpointer object) {
    if (!interactionAllowed_.load()) return GWStatusKeyringLocked;
    GList one = {object, nullptr, nullptr};
    GList* unlocked = nullptr;
    GError* error = nullptr;
    CallDeadline deadline = promptDeadline();
    gint count = secret_service_unlock_sync(service, &one, deadline.cancellable(), &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    if (error != nullptr) return consume(error, deadline);
    return count > 0 ? GWStatusSuccess : GWStatusPromptDismissed;
  }

  std::atomic<bool> interactionAllowed_{true};
  GDBusConnection* bus_ = nullptr;
  SecretService* service_ = nullptr;
};

}  // namespace

void setSecretServiceTimeouts(SecretServiceTimeouts timeouts) {
  callTimeout.store(timeouts.call.count());
  promptTimeout.store(timeouts.prompt.count());
}

SecretServiceTimeouts secretServiceTimeouts() {
  return {std::chrono::milliseconds(callTimeout.load()), std::chrono::milliseconds(promptTimeout.load())};
}

KeychainBackend& secretServiceKeychainBackend() {
  static auto* instance = new SecretServiceBackend;
  return *instance;
}

}  // namespace glossweave
