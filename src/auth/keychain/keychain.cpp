#include <string.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "auth/keychain/gw_keychain.h"
#include "auth/keychain/in_memory_keychain.h"
#include "auth/keychain/keychain_backend.h"
#include "base/unicode.h"

namespace glossweave {
namespace {

// Serialises every keychain call of the process, and keeps the read, switch, copy and restore of the
// process-wide interaction setting from interleaving with any other call. Never destroyed, so keychain
// calls made while the process exits still find it.
std::mutex& interactionLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Chosen under interactionLock.
KeychainBackend* currentBackend = nullptr;
// Set under interactionLock; never destroyed, like the lock.
std::string& settingsFolder() {
  static auto* folder = new std::string;
  return *folder;
}

// The mark of a settings folder: its path as it is when that is UTF-8 text (the form marks have always
// had), and otherwise (a folder named in another encoding, which the keyring's text attributes
// refuse) its bytes with every one that is not printable ASCII, and "%", written as %XX behind "x:".
// A path is absolute, so no path is the mark of another.
std::string settingsFolderMark(std::string_view folder) {
  if (unicode::isValidUtf8(folder)) return std::string(folder);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string mark = "x:";
  for (const char c : folder) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f && byte != '%') {
      mark += c;
    } else {
      mark += '%';
      mark += kHex[byte >> 4];
      mark += kHex[byte & 0x0f];
    }
  }
  return mark;
}

KeychainBackend& backend() {
  if (currentBackend == nullptr) currentBackend = &secretServiceKeychainBackend();
  return *currentBackend;
}

// Runs `operation` with the process-wide interaction setting switched off, so that a locked keyring
// answers GWStatusKeyringLocked instead of prompting, and switches it back on afterwards (when it was
// already off, the operation just runs). A failure to switch it back is the call's status, and
// `discard` then gives up what the operation handed out. The caller holds interactionLock.
template <class Operation, class Discard>
GWStatus withInteractionOff(Operation operation, Discard discard) {
  bool interactionAllowed = true;
  if (GWStatus status = backend().getUserInteractionAllowed(interactionAllowed); status != GWStatusSuccess) {
    return status;
  }
  if (!interactionAllowed) return operation();
  if (GWStatus status = backend().setUserInteractionAllowed(false); status != GWStatusSuccess) return status;
  const GWStatus operationStatus = operation();
  if (GWStatus restore = backend().setUserInteractionAllowed(true); restore != GWStatusSuccess) {
    discard();
    return restore;
  }
  return operationStatus;
}

}  // namespace

GWKeychainData* makeKeychainData(const void* bytes, size_t length) {
  auto* data = static_cast<GWKeychainData*>(std::calloc(1, sizeof(GWKeychainData)));
  if (data == nullptr) return nullptr;
  // One spare byte so that an empty secret still gets a distinct buffer.
  data->bytes = static_cast<uint8_t*>(std::malloc(length + 1));
  if (data->bytes == nullptr) {
    std::free(data);
    return nullptr;
  }
  if (length > 0) std::memcpy(data->bytes, bytes, length);
  data->length = length;
  return data;
}

}  // namespace glossweave

using glossweave::backend;
using glossweave::interactionLock;
using glossweave::withInteractionOff;

extern "C" {

void GWKeychainDataFree(GWKeychainData* data) {
  if (data == nullptr) return;
  if (data->bytes != nullptr) {
    explicit_bzero(data->bytes, data->length);
    std::free(data->bytes);
  }
  std::free(data);
}

GWStatus GWCopyKeychainItem(const GWKeychainQuery* query, bool allowUserInteraction,
                            GWKeychainData** result) {
  if (result != nullptr) *result = nullptr;
  if (query == nullptr) return GWStatusInvalidArgument;

  std::lock_guard guard(interactionLock());
  const auto copy = [&] { return backend().copyMatching(*query, result); };
  if (allowUserInteraction) {
    bool interactionAllowed = true;
    if (GWStatus status = backend().getUserInteractionAllowed(interactionAllowed);
        status != GWStatusSuccess) {
      return status;
    }
    return copy();
  }
  return withInteractionOff(copy, [result] {
    if (result != nullptr && *result != nullptr) {
      GWKeychainDataFree(*result);
      *result = nullptr;
    }
  });
}

GWStatus GWUpsertKeychainItem(const GWKeychainQuery* query, const GWKeychainAttributes* attributesToUpdate,
                              const GWKeychainItem* itemToAdd) {
  if (query == nullptr || attributesToUpdate == nullptr || itemToAdd == nullptr)
    return GWStatusInvalidArgument;
  std::lock_guard guard(interactionLock());
  GWStatus status = backend().update(*query, *attributesToUpdate, glossweave::settingsFolder());
  if (status == GWStatusItemNotFound) status = backend().add(*itemToAdd, glossweave::settingsFolder());
  return status;
}

GWStatus GWDeleteKeychainItem(const GWKeychainQuery* query) {
  if (query == nullptr) return GWStatusInvalidArgument;
  std::lock_guard guard(interactionLock());
  return backend().remove(*query);
}

GWStatus GWDeleteOtherKeychainItems(const GWKeychainQuery* keep) {
  if (keep == nullptr || keep->service == nullptr || keep->account == nullptr) return GWStatusInvalidArgument;
  std::lock_guard guard(interactionLock());
  const std::string& folder = glossweave::settingsFolder();
  if (folder.empty()) return GWStatusItemNotFound;
  // A clean-up nobody asked for must never put an unlock prompt in front of the user.
  return withInteractionOff([keep, &folder] { return backend().removeOthers(*keep, folder); }, [] {});
}

void GWKeychainSetSettingsFolder(const char* folder) {
  std::lock_guard guard(interactionLock());
  glossweave::settingsFolder() = folder != nullptr ? glossweave::settingsFolderMark(folder) : "";
}

GWStatus GWKeychainGetUserInteractionAllowed(bool* allowed) {
  if (allowed == nullptr) return GWStatusInvalidArgument;
  std::lock_guard guard(interactionLock());
  return backend().getUserInteractionAllowed(*allowed);
}

GWStatus GWKeychainSetUserInteractionAllowed(bool allowed) {
  std::lock_guard guard(interactionLock());
  return backend().setUserInteractionAllowed(allowed);
}

void GWKeychainUseSecretServiceBackend(void) {
  std::lock_guard guard(interactionLock());
  glossweave::currentBackend = &glossweave::secretServiceKeychainBackend();
}

void GWKeychainUseInMemoryBackend(void) {
  std::lock_guard guard(interactionLock());
  glossweave::InMemoryKeychain::reset();
  glossweave::currentBackend = &glossweave::inMemoryKeychainBackend();
}

}  // extern "C"
