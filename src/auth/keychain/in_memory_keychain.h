#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/keychain/gw_keychain.h"
#include "base/secret_memory.h"

namespace glossweave {

// Inspection and fault injection for the in-memory keychain backend (GWKeychainUseInMemoryBackend).
// Meant for tests; safe to call from any thread.
class InMemoryKeychain {
 public:
  struct Item {
    std::string service;
    std::string account;
    // The item's "synchronizable" attribute is "true": another program marked it as synchronised, and
    // the keychain functions never touch it.
    bool markedSynchronizable = false;
    // Kept in pages left out of core dumps, as a keyring keeps its secrets outside the program: what
    // a dump of the program holds is the program's own doing.
    std::vector<uint8_t, SecretAllocator<uint8_t>> data;
    std::string label;
    // The "settings_folder" attribute: the settings folder that added it; empty when unmarked.
    std::string settingsFolder;
  };

  // Empties the store, unlocks it, switches interaction on and forgets every injected fault.
  static void reset();

  // The stored items in the order they were added.
  static std::vector<Item> items();
  // Stores an item as it is, bypassing the keychain functions (for items another program wrote).
  static void insert(Item item);

  // A locked store answers GWStatusKeyringLocked while interaction is off; while it is on, an
  // operation "prompts" (counted by promptCount) and the store unlocks.
  static void setLocked(bool locked);
  static int promptCount();

  // Statuses returned, in order, by the next switches of the interaction setting (0 lets a switch
  // happen).
  static void failInteractionSwitches(std::vector<GWStatus> statuses);
  // The interaction setting seen by each copy, in order.
  static std::vector<bool> interactionDuringCopies();
};

}  // namespace glossweave
