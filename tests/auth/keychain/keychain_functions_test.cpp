/*
 * Exercises the keychain functions against an in-memory store and checks both the status they
 * return and what they leave behind. The fixture selects that store before each test, and its
 * helpers build the C structures, make the call and hand back plain C++ values. InMemoryKeychain
 * gives the view from the other side: it shows the stored items, counts prompts, records the
 * interaction setting during reads and makes chosen switches fail. The store and the settings
 * folder are reached through free and static functions, not through an object, so tests that set a
 * folder clear it again at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/keychain/gw_keychain.h"
#include "auth/keychain/in_memory_keychain.h"

namespace glossweave {
namespace {

using DataPointer = std::unique_ptr<GWKeychainData, decltype(&GWKeychainDataFree)>;

// Several tests count on an empty store at the start, so the backend has to be selected anew for
// each of them.
class KeychainFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override { GWKeychainUseInMemoryBackend(); }

  // Fixed service and account, so that the helpers and the tests' own calls address the same item.
  // returnData is set just for reads.
  static GWKeychainQuery query(bool returnData = false) {
    return GWKeychainQuery{"org.example.service", "default", returnData};
  }

  static GWStatus upsert(const std::string& value, const char* label = "label") {
    GWKeychainQuery base = query();
    // Points into value and label without copying them; both outlive the call below.
    GWKeychainAttributes attributes{reinterpret_cast<const uint8_t*>(value.data()), value.size(), label};
    GWKeychainItem item{base, attributes};
    return GWUpsertKeychainItem(&base, &attributes, &item);
  }

  static std::pair<GWStatus, std::string> copy(bool allowUserInteraction) {
    GWKeychainQuery read = query(true);
    GWKeychainData* raw = nullptr;
    GWStatus status = GWCopyKeychainItem(&read, allowUserInteraction, &raw);
    // Takes ownership at once, so the buffer is freed on every way out. A null pointer after a
    // failed read is fine, as unique_ptr does not call its deleter for null.
    DataPointer data(raw, GWKeychainDataFree);
    // The length is passed explicitly, so the bytes need no terminator. A failed read and an empty
    // value both give an empty string; the status tells them apart.
    return {status, data ? std::string(reinterpret_cast<char*>(data->bytes), data->length) : std::string()};
  }
};

TEST_F(KeychainFunctionsTest, NullArgumentsAreParameterErrorsAndClearTheResultSlot) {
  // A non-null marker that is not dereferenced: finding nullptr afterwards proves that the
  // function cleared the slot even though it refused the query.
  auto* sentinel = reinterpret_cast<GWKeychainData*>(0x1);
  GWKeychainData* slot = sentinel;
  EXPECT_EQ(GWCopyKeychainItem(nullptr, true, &slot), GWStatusInvalidArgument);
  EXPECT_EQ(slot, nullptr);

  GWKeychainQuery base = query();
  // The remaining arguments are real objects, so each call below has exactly one null to object
  // to.
  GWKeychainAttributes attributes{};
  GWKeychainItem item{base, attributes};
  EXPECT_EQ(GWUpsertKeychainItem(nullptr, &attributes, &item), GWStatusInvalidArgument);
  EXPECT_EQ(GWUpsertKeychainItem(&base, nullptr, &item), GWStatusInvalidArgument);
  EXPECT_EQ(GWUpsertKeychainItem(&base, &attributes, nullptr), GWStatusInvalidArgument);
  EXPECT_EQ(GWDeleteKeychainItem(nullptr), GWStatusInvalidArgument);
  EXPECT_TRUE(InMemoryKeychain::items().empty());
}

TEST_F(KeychainFunctionsTest, UpsertAddsThenUpdatesOneItem) {
  ASSERT_EQ(upsert("first", "old label"), GWStatusSuccess);
  ASSERT_EQ(upsert("second", "new label"), GWStatusSuccess);

  auto items = InMemoryKeychain::items();
  // One item, not two: the second upsert replaced both the data and the label of the first.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.end()), "second");
  EXPECT_EQ(items[0].label, "new label");
  EXPECT_FALSE(items[0].markedSynchronizable);
  EXPECT_EQ(copy(true), std::make_pair(GWStatus{GWStatusSuccess}, std::string("second")));
}

// Reading or deleting what is not there is a status of its own, not success, and a deleted item
// gives the same answer as one that was never added.
TEST_F(KeychainFunctionsTest, MissingItemsAreReportedAsNotFound) {
  EXPECT_EQ(copy(true).first, GWStatusItemNotFound);
  GWKeychainQuery base = query();
  EXPECT_EQ(GWDeleteKeychainItem(&base), GWStatusItemNotFound);

  ASSERT_EQ(upsert("value"), GWStatusSuccess);
  EXPECT_EQ(GWDeleteKeychainItem(&base), GWStatusSuccess);
  EXPECT_EQ(copy(true).first, GWStatusItemNotFound);
}

// The synchronised item has the same service and account as the query, yet reads and deletes pass
// over it. The upsert therefore adds a second item beside it instead of overwriting "sync".
TEST_F(KeychainFunctionsTest, SynchronisedItemsAreNeverTouched) {
  InMemoryKeychain::insert(
      {"org.example.service", "default", /*markedSynchronizable=*/true, {'s', 'y', 'n', 'c'}, "x"});
  GWKeychainQuery base = query();
  EXPECT_EQ(copy(true).first, GWStatusItemNotFound);
  EXPECT_EQ(GWDeleteKeychainItem(&base), GWStatusItemNotFound);
  ASSERT_EQ(upsert("local"), GWStatusSuccess);

  auto items = InMemoryKeychain::items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.end()), "sync");
  EXPECT_EQ(std::string(items[1].data.begin(), items[1].data.end()), "local");
}

TEST_F(KeychainFunctionsTest, ReadWithoutInteractionSwitchesItOffOnlyForTheRead) {
  ASSERT_EQ(upsert("value"), GWStatusSuccess);
  EXPECT_EQ(copy(false).first, GWStatusSuccess);
  EXPECT_EQ(copy(true).first, GWStatusSuccess);
  // One entry per read, with the setting in force at that moment. The true for the second read
  // shows that the first one switched interaction back on.
  EXPECT_EQ(InMemoryKeychain::interactionDuringCopies(), (std::vector<bool>{false, true}));
  // Starts as the opposite of the expected value, so the check cannot pass unless the call writes
  // it.
  bool allowed = false;
  ASSERT_EQ(GWKeychainGetUserInteractionAllowed(&allowed), GWStatusSuccess);
  EXPECT_TRUE(allowed);
}

TEST_F(KeychainFunctionsTest, ReadWithInteractionAlreadyOffLeavesTheSettingAlone) {
  ASSERT_EQ(upsert("value"), GWStatusSuccess);
  // Must come before the failures are queued, or this call would use up the first of them.
  ASSERT_EQ(GWKeychainSetUserInteractionAllowed(false), GWStatusSuccess);
  // Any switch now would fail the read.
  InMemoryKeychain::failInteractionSwitches({GWStatusKeyringFailure, GWStatusKeyringFailure});
  EXPECT_EQ(copy(false), std::make_pair(GWStatus{GWStatusSuccess}, std::string("value")));
  bool allowed = true;
  ASSERT_EQ(GWKeychainGetUserInteractionAllowed(&allowed), GWStatusSuccess);
  EXPECT_FALSE(allowed);
}

// Queued results are used up one per switch: the first goes to switching off, the second to
// switching back. A single GWStatusRefused thus stops the read before it starts, while success
// followed by GWStatusRefused lets it run and fails afterwards.
TEST_F(KeychainFunctionsTest, FailedSwitchesAreReported) {
  ASSERT_EQ(upsert("value"), GWStatusSuccess);

  // Switching off fails: nothing is read.
  InMemoryKeychain::failInteractionSwitches({GWStatusRefused});
  EXPECT_EQ(copy(false), std::make_pair(GWStatus{GWStatusRefused}, std::string()));
  EXPECT_TRUE(InMemoryKeychain::interactionDuringCopies().empty());

  // Switching back fails: the read succeeded, yet the caller gets the failure and an empty slot.
  InMemoryKeychain::failInteractionSwitches({GWStatusSuccess, GWStatusRefused});
  EXPECT_EQ(copy(false), std::make_pair(GWStatus{GWStatusRefused}, std::string()));
  // One entry in total: the first attempt did not get as far as a copy.
  EXPECT_EQ(InMemoryKeychain::interactionDuringCopies(), (std::vector<bool>{false}));
}

TEST_F(KeychainFunctionsTest, LockedStoreAnswersWithoutPromptingWhenInteractionIsOff) {
  ASSERT_EQ(upsert("value"), GWStatusSuccess);
  InMemoryKeychain::setLocked(true);

  EXPECT_EQ(copy(false).first, GWStatusKeyringLocked);
  EXPECT_EQ(InMemoryKeychain::promptCount(), 0);

  EXPECT_EQ(copy(true), std::make_pair(GWStatus{GWStatusSuccess}, std::string("value")));
  // One prompt for both reads together, so it came from the read that allowed interaction.
  EXPECT_EQ(InMemoryKeychain::promptCount(), 1);
}

// The items a lost record left behind: every item of the service that this settings folder added under
// another account goes; the kept account, other services, synchronised items, another settings
// folder's items and unmarked items stay.
TEST_F(KeychainFunctionsTest, DeletingOtherItemsKeepsTheNamedAccountOtherServicesAndOtherFoldersItems) {
  const std::string service = "org.example.service";
  const std::string folder = "/home/user/.config/glossweave";
  // Deletion compares each item's folder with this one, so it has to be set before the call.
  GWKeychainSetSettingsFolder(folder.c_str());
  InMemoryKeychain::insert({service, "stale-1", false, {'1'}, "x", folder});
  InMemoryKeychain::insert({service, "kept", false, {'k'}, "x", folder});
  InMemoryKeychain::insert({service, "stale-2", false, {'2'}, "x", folder});
  InMemoryKeychain::insert({"org.example.other", "stale-3", false, {'3'}, "x", folder});
  InMemoryKeychain::insert({service, "synchronised", /*markedSynchronizable=*/true, {'s'}, "x", folder});
  InMemoryKeychain::insert({service, "other-folder", false, {'o'}, "x", "/home/user/other/glossweave"});
  InMemoryKeychain::insert({service, "unmarked", false, {'u'}, "x"});

  // Names the account to spare, not the one to delete. Of the seven items above, "stale-1" and
  // "stale-2" are the two that match on service, folder and synchronisation and have another
  // account.
  const GWKeychainQuery keep{service.c_str(), "kept", false};
  EXPECT_EQ(GWDeleteOtherKeychainItems(&keep), GWStatusSuccess);
  std::vector<std::string> left;
  for (const auto& item : InMemoryKeychain::items()) left.push_back(item.service + "/" + item.account);
  EXPECT_EQ(left, (std::vector<std::string>{service + "/kept", "org.example.other/stale-3",
                                            service + "/synchronised", service + "/other-folder",
                                            service + "/unmarked"}));
  // With nothing left to delete the answer is GWStatusItemNotFound, which a caller has to expect
  // after a complete clean-up.
  EXPECT_EQ(GWDeleteOtherKeychainItems(&keep), GWStatusItemNotFound);

  // An item added through the functions carries the folder; without a folder nothing is deleted.
  const GWKeychainQuery added{service.c_str(), "added", false};
  const GWKeychainAttributes value{reinterpret_cast<const uint8_t*>("a"), 1, "x"};
  const GWKeychainItem item{added, value};
  ASSERT_EQ(GWUpsertKeychainItem(&added, &value, &item), GWStatusSuccess);
  EXPECT_EQ(InMemoryKeychain::items().back().settingsFolder, folder);
  GWKeychainSetSettingsFolder(nullptr);
  // "added" would qualify by service and account, but no folder is set. The same call succeeds
  // once the folder is back, so the missing folder was what protected it.
  EXPECT_EQ(GWDeleteOtherKeychainItems(&keep), GWStatusItemNotFound);
  GWKeychainSetSettingsFolder(folder.c_str());
  EXPECT_EQ(GWDeleteOtherKeychainItems(&keep), GWStatusSuccess);

  const GWKeychainQuery noService{nullptr, "kept", false};
  const GWKeychainQuery noAccount{service.c_str(), nullptr, false};
  EXPECT_EQ(GWDeleteOtherKeychainItems(nullptr), GWStatusInvalidArgument);
  EXPECT_EQ(GWDeleteOtherKeychainItems(&noService), GWStatusInvalidArgument);
  EXPECT_EQ(GWDeleteOtherKeychainItems(&noAccount), GWStatusInvalidArgument);
  // The five survivors of the first deletion: "added" is gone, and the three refused calls removed
  // nothing.
  EXPECT_EQ(InMemoryKeychain::items().size(), 5u);
  GWKeychainSetSettingsFolder(nullptr);
}

// The deletion is a clean-up nobody asked for: a locked store stays locked, with interaction on too.
TEST_F(KeychainFunctionsTest, DeletingOtherItemsNeverPromptsForALockedStore) {
  GWKeychainSetSettingsFolder("/home/user/.config/glossweave");
  InMemoryKeychain::insert(
      {"org.example.service", "stale", false, {'1'}, "x", "/home/user/.config/glossweave"});
  InMemoryKeychain::setLocked(true);

  const GWKeychainQuery keep{"org.example.service", "kept", false};
  // The store is locked and interaction is on, which would make an interactive read prompt. The
  // deletion reports the lock instead, keeps the item and leaves the interaction setting as it
  // found it.
  EXPECT_EQ(GWDeleteOtherKeychainItems(&keep), GWStatusKeyringLocked);
  EXPECT_EQ(InMemoryKeychain::promptCount(), 0);
  EXPECT_EQ(InMemoryKeychain::items().size(), 1u);
  bool allowed = false;
  ASSERT_EQ(GWKeychainGetUserInteractionAllowed(&allowed), GWStatusSuccess);
  EXPECT_TRUE(allowed);

  // A failed switch back is reported.
  InMemoryKeychain::setLocked(false);
  InMemoryKeychain::failInteractionSwitches({GWStatusSuccess, GWStatusRefused});
  // The store is unlocked and "stale" can be deleted, so this status comes from the switch back
  // and takes precedence over the result of the deletion.
  EXPECT_EQ(GWDeleteOtherKeychainItems(&keep), GWStatusRefused);
  GWKeychainSetSettingsFolder(nullptr);
}

}  // namespace
}  // namespace glossweave
