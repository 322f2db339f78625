#pragma once

// The keychain access layer: every keychain call of the process goes through these three functions,
// which perform one store operation (the upsert at most two) while holding one process-wide mutex and
// return the store's status unchanged. Usable from C and C++.
//
// Items are generic passwords identified by a service and an account. On Linux they live in the Secret
// Service (the desktop keyring) as items with the attributes "service", "account" and "synchronizable";
// an in-memory store can be selected at run time for unit tests. Secrets never fall back to a file.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t GWStatus;

enum {
  GWStatusSuccess = 0,
  // A required argument was null.
  GWStatusParameterError = -50,
  // The user dismissed an unlock prompt.
  GWStatusUserCanceled = -128,
  // No keyring service could be reached on the session bus.
  GWStatusNotAvailable = -25291,
  // The keyring refused the operation for a reason of its own.
  GWStatusAuthFailed = -25293,
  // No item matched the query.
  GWStatusItemNotFound = -25300,
  // The keyring is locked and user interaction is switched off, so it was not unlocked.
  GWStatusInteractionNotAllowed = -25308,
  // The keyring failed in a way the other statuses do not describe.
  GWStatusInternalComponent = -2070,
};

// Identifies the items a call acts on. Only items whose synchronizable flag equals `synchronizable`
// match, so a query with false never touches an item marked as synchronised.
typedef struct GWKeychainQuery {
  const char* service;
  const char* account;
  bool synchronizable;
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
// also when the query is null. A null query returns GWStatusParameterError without taking the lock.
// With allowUserInteraction false, the process-wide interaction setting is switched off for the read
// (and restored afterwards) unless it already is off, so a locked keyring answers
// GWStatusInteractionNotAllowed instead of prompting. When restoring the setting fails, any copied data
// is released and the failure's status is returned.
GWStatus GWCopyKeychainItem(const GWKeychainQuery* query, bool allowUserInteraction, GWKeychainData** result);

// Updates every item matching `query` with `attributesToUpdate`; only when none matches
// (GWStatusItemNotFound) adds `itemToAdd`, whose status then replaces the update's. Null arguments
// return GWStatusParameterError without taking the lock.
GWStatus GWUpsertKeychainItem(const GWKeychainQuery* query, const GWKeychainAttributes* attributesToUpdate,
                              const GWKeychainItem* itemToAdd);

// Deletes every item matching `query`; GWStatusItemNotFound when nothing matched.
GWStatus GWDeleteKeychainItem(const GWKeychainQuery* query);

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
