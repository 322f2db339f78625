/*
 * Implements the keychain backend on a plain vector of items in process memory, with a simulated
 * lock, prompt and interaction setting. The backend object holds no data: its operations and the
 * static InMemoryKeychain functions, which prepare and inspect the store, share one State guarded
 * by one mutex. Copy, update and the removals first look for a match, then unlock if necessary,
 * and only then hand out or change data. A missing item is therefore reported as such even while
 * the store is locked.
 */
#include "auth/keychain/in_memory_keychain.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string_view>

#include "auth/keychain/keychain_backend.h"

namespace glossweave {
namespace {

struct State {
  std::mutex mutex;
  std::vector<InMemoryKeychain::Item> items;
  bool locked = false;
  bool interactionAllowed = true;
  int prompts = 0;
  // Statuses for the coming calls that switch interaction, used up from the front, one for each
  // call.
  std::deque<GWStatus> switchFailures;
  // The interaction setting in force at each copy, in call order.
  std::vector<bool> copies;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down.
// It takes no lock itself: callers must hold the mutex before touching the other members.
State& state() {
  static auto* instance = new State;
  return *instance;
}

// A null service or account matches nothing, and testing for null first keeps the string
// comparisons from reading through a null pointer. Items marked as synchronised are invisible to
// queries.
bool matches(const InMemoryKeychain::Item& item, const GWKeychainQuery& query) {
  return query.service != nullptr && query.account != nullptr && item.service == query.service &&
         item.account == query.account && !item.markedSynchronizable;
}

// The bytes must be zeroed while the size still counts them, since clear() leaves the old contents
// in the buffer. explicit_bzero is used because a compiler may drop a plain memset whose result is
// not read.
void wipe(std::vector<uint8_t, SecretAllocator<uint8_t>>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

class InMemoryBackend final : public KeychainBackend {
 public:
  GWStatus getUserInteractionAllowed(bool& allowed) override {
    std::lock_guard guard(state().mutex);
    allowed = state().interactionAllowed;
    return GWStatusSuccess;
  }

  GWStatus setUserInteractionAllowed(bool allowed) override {
    std::lock_guard guard(state().mutex);
    // With success and then GWStatusRefused queued, the first call switches normally, the second
    // returns GWStatusRefused and leaves the setting as it was, and the third switches normally
    // again.
    if (!state().switchFailures.empty()) {
      GWStatus status = state().switchFailures.front();
      state().switchFailures.pop_front();
      if (status != GWStatusSuccess) return status;
    }
    state().interactionAllowed = allowed;
    return GWStatusSuccess;
  }

  GWStatus copyMatching(const GWKeychainQuery& query, GWKeychainData** result) override {
    std::lock_guard guard(state().mutex);
    // Recorded before the lookup, so copies that find nothing or meet a locked store are counted
    // too.
    state().copies.push_back(state().interactionAllowed);
    auto found = std::ranges::find_if(state().items, [&](const auto& item) { return matches(item, query); });
    if (found == state().items.end()) return GWStatusItemNotFound;
    if (GWStatus status = unlockIfNeeded(); status != GWStatusSuccess) return status;
    if (query.returnData && result != nullptr) {
      *result = makeKeychainData(found->data.data(), found->data.size());
      if (*result == nullptr) return GWStatusKeyringFailure;
    }
    return GWStatusSuccess;
  }

  GWStatus update(const GWKeychainQuery& query, const GWKeychainAttributes& attributes,
                  const std::string& settingsFolder) override {
    std::lock_guard guard(state().mutex);
    bool any = std::ranges::any_of(state().items, [&](const auto& item) { return matches(item, query); });
    if (!any) return GWStatusItemNotFound;
    if (GWStatus status = unlockIfNeeded(); status != GWStatusSuccess) return status;
    for (auto& item : state().items) {
      if (!matches(item, query)) continue;
      // A null data or label pointer means that the stored value stays as it is.
      if (attributes.data != nullptr) {
        // Without this, a shorter secret would leave the tail of the old one in the buffer: 16
        // bytes written over 32 leave 16 old ones behind.
        wipe(item.data);
        item.data.assign(attributes.data, attributes.data + attributes.dataLength);
      }
      if (attributes.label != nullptr) item.label = attributes.label;
      // An unmarked item takes on the caller's folder, while one that already has a mark keeps it.
      if (item.settingsFolder.empty()) item.settingsFolder = settingsFolder;
    }
    return GWStatusSuccess;
  }

  GWStatus add(const GWKeychainItem& newItem, const std::string& settingsFolder) override {
    if (newItem.query.service == nullptr || newItem.query.account == nullptr) return GWStatusInvalidArgument;
    std::lock_guard guard(state().mutex);
    // Unlocking comes before the duplicate test here, so adding a duplicate to a locked store can
    // still count a prompt.
    if (GWStatus status = unlockIfNeeded(); status != GWStatusSuccess) return status;
    if (std::ranges::any_of(state().items, [&](const auto& item) { return matches(item, newItem.query); })) {
      return GWStatusRefused;  // a duplicate item
    }
    InMemoryKeychain::Item item{newItem.query.service, newItem.query.account, false};
    if (newItem.attributes.data != nullptr) {
      item.data.assign(newItem.attributes.data, newItem.attributes.data + newItem.attributes.dataLength);
    }
    if (newItem.attributes.label != nullptr) item.label = newItem.attributes.label;
    item.settingsFolder = settingsFolder;
    state().items.push_back(std::move(item));
    return GWStatusSuccess;
  }

  GWStatus remove(const GWKeychainQuery& query) override {
    std::lock_guard guard(state().mutex);
    bool any = std::ranges::any_of(state().items, [&](const auto& item) { return matches(item, query); });
    if (!any) return GWStatusItemNotFound;
    if (GWStatus status = unlockIfNeeded(); status != GWStatusSuccess) return status;
    std::erase_if(state().items, [&](auto& item) {
      if (!matches(item, query)) return false;
      wipe(item.data);
      return true;
    });
    return GWStatusSuccess;
  }

  GWStatus removeOthers(const GWKeychainQuery& keep, const std::string& settingsFolder) override {
    std::lock_guard guard(state().mutex);
    // The same test serves the search and the erasure, both under one lock, so they agree on which
    // items are meant.
    auto isOther = [&](const InMemoryKeychain::Item& item) {
      return item.service == keep.service && item.account != keep.account && !item.markedSynchronizable &&
             item.settingsFolder == settingsFolder;
    };
    if (!std::ranges::any_of(state().items, isOther)) return GWStatusItemNotFound;
    if (GWStatus status = unlockIfNeeded(); status != GWStatusSuccess) return status;
    std::erase_if(state().items, [&](auto& item) {
      if (!isOther(item)) return false;
      wipe(item.data);
      return true;
    });
    return GWStatusSuccess;
  }

 private:
  // Called with the state's mutex held.
  static GWStatus unlockIfNeeded() {
    if (!state().locked) return GWStatusSuccess;
    if (!state().interactionAllowed) return GWStatusKeyringLocked;
    // Stands in for a prompt that the user accepts. The store then stays unlocked, so later
    // operations add no prompt until setLocked locks it again.
    ++state().prompts;
    state().locked = false;
    return GWStatusSuccess;
  }
};

}  // namespace

KeychainBackend& inMemoryKeychainBackend() {
  static auto* instance = new InMemoryBackend;
  return *instance;
}

void InMemoryKeychain::reset() {
  std::lock_guard guard(state().mutex);
  // Secrets are zeroed before clear() gives up the elements that hold them.
  for (auto& item : state().items) wipe(item.data);
  state().items.clear();
  state().locked = false;
  state().interactionAllowed = true;
  state().prompts = 0;
  state().switchFailures.clear();
  state().copies.clear();
}

// Returns copies made under the lock, secrets included; later changes to the store do not show in
// them.
std::vector<InMemoryKeychain::Item> InMemoryKeychain::items() {
  std::lock_guard guard(state().mutex);
  return state().items;
}

// Skips the unlocking and duplicate test of add, so a test can place items that add would refuse,
// also in a locked store.
void InMemoryKeychain::insert(Item item) {
  std::lock_guard guard(state().mutex);
  state().items.push_back(std::move(item));
}

void InMemoryKeychain::setLocked(bool locked) {
  std::lock_guard guard(state().mutex);
  state().locked = locked;
}

int InMemoryKeychain::promptCount() {
  std::lock_guard guard(state().mutex);
  return state().prompts;
}

// Replaces what is still queued instead of adding to it; an empty list cancels the pending
// failures.
void InMemoryKeychain::failInteractionSwitches(std::vector<GWStatus> statuses) {
  std::lock_guard guard(state().mutex);
  state().switchFailures.assign(statuses.begin(), statuses.end());
}

std::vector<bool> InMemoryKeychain::interactionDuringCopies() {
  std::lock_guard guard(state().mutex);
  return state().copies;
}

}  // namespace glossweave
