// The production keychain backend: the desktop's Secret Service (gnome-keyring, KWallet...) reached
// through libsecret. Secrets travel over an encrypted Secret Service session; nothing is written to a
// file by this process.

#include <libsecret/secret.h>

#include <atomic>

#include "auth/keychain/keychain_backend.h"

namespace glossweave {
namespace {

const SecretSchema* itemSchema() {
  static const SecretSchema schema = {
      "org.glossweave.Glossweave.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

GWStatus statusFor(const GError* error) {
  if (error == nullptr) return GWStatusInternalComponent;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return GWStatusInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return GWStatusItemNotFound;
      default:
        return GWStatusAuthFailed;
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
        return GWStatusNotAvailable;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return GWStatusAuthFailed;
      default:
        return GWStatusInternalComponent;
    }
  }
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_CANCELLED) return GWStatusUserCanceled;
    if (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_FOUND) return GWStatusNotAvailable;
  }
  return GWStatusInternalComponent;
}

// Takes ownership of the error.
GWStatus consume(GError* error) {
  GWStatus status = statusFor(error);
  if (error != nullptr) g_error_free(error);
  return status;
}

struct Attributes {
  explicit Attributes(const GWKeychainQuery& query)
      : table(secret_attributes_build(itemSchema(), "service", query.service, "account", query.account,
                                      "synchronizable", query.synchronizable ? "true" : "false", nullptr)) {}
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
    if (!secret_item_load_secret_sync(item, nullptr, &error)) return consume(error);
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return GWStatusAuthFailed;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    *result = makeKeychainData(bytes, length);
    secret_value_unref(value);
    return *result != nullptr ? GWStatusSuccess : GWStatusInternalComponent;
  }

  GWStatus update(const GWKeychainQuery& query, const GWKeychainAttributes& attributes) override {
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
        bool stored = secret_item_set_secret_sync(item, value, nullptr, &error);
        secret_value_unref(value);
        if (!stored) return consume(error);
      }
      if (attributes.label != nullptr &&
          !secret_item_set_label_sync(item, attributes.label, nullptr, &error)) {
        return consume(error);
      }
    }
    return GWStatusSuccess;
  }

  GWStatus add(const GWKeychainItem& item) override {
    if (item.query.service == nullptr || item.query.account == nullptr) return GWStatusParameterError;
    SecretService* service = nullptr;
    if (GWStatus status = connect(service); status != GWStatusSuccess) return status;

    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) return consume(error);
    // Without a default collection, storing would have to create one, which always prompts.
    if (collection == nullptr && !interactionAllowed_.load()) return GWStatusInteractionNotAllowed;
    if (collection != nullptr) {
      bool locked = secret_collection_get_locked(collection);
      GWStatus status = GWStatusSuccess;
      if (locked) status = unlockObject(service, collection);
      g_object_unref(collection);
      if (status != GWStatusSuccess) return status;
    }

    Attributes attributes(item.query);
    SecretValue* value = secret_value_new(
        reinterpret_cast<const gchar*>(
            item.attributes.data != nullptr ? item.attributes.data : reinterpret_cast<const uint8_t*>("")),
        static_cast<gssize>(item.attributes.dataLength), "application/octet-stream");
    bool stored = secret_service_store_sync(
        service, itemSchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
        item.attributes.label != nullptr ? item.attributes.label : "", value, nullptr, &error);
    secret_value_unref(value);
    return stored ? GWStatusSuccess : consume(error);
  }

  GWStatus remove(const GWKeychainQuery& query) override {
    ItemList found;
    if (GWStatus status = search(query, found); status != GWStatusSuccess) return status;
    for (GList* node = found.items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (GWStatus status = unlock(item); status != GWStatusSuccess) return status;
      GError* error = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &error)) return consume(error);
    }
    return GWStatusSuccess;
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
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (bus_ == nullptr) {
        g_clear_error(&error);
        return GWStatusNotAvailable;
      }
      // A keyring that goes away must not take the whole process with it.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      // Collections are not loaded: cached item and collection proxies could report a lock state
      // that has since changed, and every lookup here must see the keyring as it is now.
      service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
      if (service_ == nullptr) {
        g_clear_error(&error);
        secret_service_disconnect();
        g_clear_object(&bus_);
        return GWStatusNotAvailable;
      }
    }
    service = service_;
    return GWStatusSuccess;
  }

  GWStatus search(const GWKeychainQuery& query, ItemList& found) {
    if (query.service == nullptr || query.account == nullptr) return GWStatusParameterError;
    SecretService* service = nullptr;
    if (GWStatus status = connect(service); status != GWStatusSuccess) return status;
    Attributes attributes(query);
    GError* error = nullptr;
    // Locked items are listed too, without unlocking anything or loading secrets.
    found.items = secret_service_search_sync(service, itemSchema(), attributes.table, SECRET_SEARCH_ALL,
                                             nullptr, &error);
    if (error != nullptr) return consume(error);
    return found.items == nullptr ? GWStatusItemNotFound : GWStatusSuccess;
  }

  GWStatus unlock(SecretItem* item) {
    if (!secret_item_get_locked(item)) return GWStatusSuccess;
    return unlockObject(service_, item);
  }

  // Unlocks an item or a collection. Only while interaction is allowed: unlocking may show a prompt.
  GWStatus unlockObject(SecretService* service, gpointer object) {
    if (!interactionAllowed_.load()) return GWStatusInteractionNotAllowed;
    GList one = {object, nullptr, nullptr};
    GList* unlocked = nullptr;
    GError* error = nullptr;
    gint count = secret_service_unlock_sync(service, &one, nullptr, &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    if (error != nullptr) return consume(error);
    return count > 0 ? GWStatusSuccess : GWStatusUserCanceled;
  }

  std::atomic<bool> interactionAllowed_{true};
  GDBusConnection* bus_ = nullptr;
  SecretService* service_ = nullptr;
};

}  // namespace

KeychainBackend& secretServiceKeychainBackend() {
  static auto* instance = new SecretServiceBackend;
  return *instance;
}

}  // namespace glossweave
