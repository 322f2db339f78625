#pragma once

// The keychain access layer: every keychain call of the process goes through these functions, each of
// which performs one store operation (the upsert at most two) while holding one process-wide mutex and
// returns the store's status unchanged. Usable from C and C++.
//
// Items are generic passwords identified by a service and an account. On Linux they live in the Secret
// Service (the desktop keyring) as items with the attributes "service", "account" and "synchronizable"
// (always "false": kept because the items already stored carry it);
// an in-memory store can be selected at run time for unit tests. Secrets never fall back to a file.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The outcome of a keychain call.
typedef enum GWStatus {
  GWStatusSuccess = 0,
  // A required argument was null.
  GWStatusInvalidArgument = 1,
  // The user dismissed an unlock prompt.
  GWStatusPromptDismissed = 2,
  // No keyring service could be reached on the session bus, or a call ran out of time.
  GWStatusKeyringUnavailable = 3,
  // The keyring refused the operation for a reason of its own.
  GWStatusRefused = 4,
  // No item matched the query.
  GWStatusItemNotFound = 5,
  // The keyring is locked and user interaction is switched off, so it was not unlocked.
  GWStatusKeyringLocked = 6,
  // The keyring failed in a way the other statuses do not describe.
  GWStatusKeyringFailure = 7,
} GWStatus;

// Identifies the items a call acts on: the items of this device with the service and account. Items
// carry the attribute "synchronizable" = "false", which every query also requires, so an item that
// another program marked as synchronised ("true") is never touched.
typedef struct GWKeychainQuery {
  const char* service;
  const char* account;
  // Copy only: hand the first matching item's secret back.
  bool returnData;
} GWKeychainQuery;

// The values an upsert writes. Items are kept device-local and readable only while the keyring is
// unlocked (the accessibility "when unlocked, this device only").
typedef struct GWKeychainAttributes {
  const uint8_t* data;
  size_t dataLength;
  const char* label;
} GWKeychainAttributes;

// A new item: its identity and its values.
typedef struct GWKeychainItem {
  GWKeychainQuery query;
  GWKeychainAttributes attributes;
} GWKeychainItem;

// A secret handed back by GWCopyKeychainItem; owned by the caller, released with GWKeychainDataFree,
// which wipes the bytes before freeing them.
typedef struct GWKeychainData {
  uint8_t* bytes;
  size_t length;
} GWKeychainData;

void GWKeychainDataFree(GWKeychainData* data);

// Looks up the first item matching `query`. `*result` (when result is not null) is set to null first,
// also when the query is null. A null query returns GWStatusInvalidArgument without taking the lock.
// With allowUserInteraction false, the process-wide interaction setting is switched off for the read
// (and restored afterwards) unless it already is off, so a locked keyring answers
// GWStatusKeyringLocked instead of prompting. When restoring the setting fails, any copied data
// is released and the failure's status is returned.
GWStatus GWCopyKeychainItem(const GWKeychainQuery* query, bool allowUserInteraction, GWKeychainData** result);

// Updates every item matching `query` with `attributesToUpdate`; only when none matches
// (GWStatusItemNotFound) adds `itemToAdd`, whose status then replaces the update's. Null arguments
// return GWStatusInvalidArgument without taking the lock.
GWStatus GWUpsertKeychainItem(const GWKeychainQuery* query, const GWKeychainAttributes* attributesToUpdate,
                              const GWKeychainItem* itemToAdd);

// Deletes every item matching `query`; GWStatusItemNotFound when nothing matched.
GWStatus GWDeleteKeychainItem(const GWKeychainQuery* query);

// Deletes every item of `keep->service` whose account is not `keep->account` (`returnData` is
// ignored) and that this process's settings folder added (see GWKeychainSetSettingsFolder): the items
// a lost record left behind. Items of another settings folder sharing the keyring, and items without
// the mark (added before it existed, or by another program), are never deleted. Never unlocks anything or
// shows a prompt, whatever the interaction setting: a locked item is left in place and the call answers
// GWStatusKeyringLocked once the others are deleted. GWStatusItemNotFound when no such item exists; another
// failure stops the deletion and is returned. Null arguments return GWStatusInvalidArgument without taking
// the lock.
GWStatus GWDeleteOtherKeychainItems(const GWKeychainQuery* keep);

// Names the settings folder whose records refer to this process's items (a path; copied). Every item
// added afterwards carries it as the attribute "settings_folder", and GWDeleteOtherKeychainItems
// deletes only items that carry it: two settings folders may share one keyring, and a key that only
// the keyring holds must never be deleted for a record of another folder. Without a folder (null or
// empty, the state at start) items are added unmarked and GWDeleteOtherKeychainItems deletes nothing
// (GWStatusItemNotFound).
void GWKeychainSetSettingsFolder(const char* folder);

// The process-wide keyring interaction setting (on at start). While it is off, no operation unlocks
// the keyring or shows a prompt.
GWStatus GWKeychainGetUserInteractionAllowed(bool* allowed);
GWStatus GWKeychainSetUserInteractionAllowed(bool allowed);

// Backend selection. The Secret Service is the default; unit tests switch to an in-memory store, which
// starts empty every time it is selected.
void GWKeychainUseSecretServiceBackend(void);
void GWKeychainUseInMemoryBackend(void);

#ifdef __cplusplus
}
#endif
