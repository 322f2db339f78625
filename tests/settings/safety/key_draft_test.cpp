#include "settings/key_draft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace glossweave {
namespace {

bool storageIsZero(const KeyDraft& draft) {
  return std::all_of(draft.storage(), draft.storage() + draft.storageCapacity(),
                     [](char c) { return c == 0; });
}

TEST(KeyDraftTest, ClearingWipesTheTypedKeyFromItsBuffer) {
  KeyDraft draft;
  draft.append("sk-or-v1-");
  draft.append("0123456789abcdef");
  ASSERT_EQ(draft.text(), "sk-or-v1-0123456789abcdef");
  const char* storage = draft.storage();
  draft.clear();
  EXPECT_TRUE(draft.isEmpty());
  EXPECT_EQ(draft.storage(), storage);  // the same buffer, now zeros
  EXPECT_TRUE(storageIsZero(draft));
}

TEST(KeyDraftTest, GrowingAndDeletingLeaveNoCopyBehind) {
  KeyDraft draft;
  // Grows past the first buffer several times; each old buffer is wiped before it is freed (checked by
  // the sanitizer build reading nothing freed) and the live one holds exactly the text.
  std::string key;
  for (int i = 0; i < 300; ++i) {
    key.push_back(static_cast<char>('a' + i % 26));
    draft.append(std::string(1, key.back()));
  }
  EXPECT_EQ(draft.text(), key);
  draft.removeLast();
  EXPECT_EQ(draft.text(), key.substr(0, key.size() - 1));
  // The removed character is wiped in place.
  EXPECT_EQ(draft.storage()[key.size() - 1], 0);
}

TEST(KeyDraftTest, CharactersAndBlankness) {
  KeyDraft draft;
  EXPECT_TRUE(draft.isBlank());
  draft.append(" \n\t");
  EXPECT_TRUE(draft.isBlank());
  EXPECT_FALSE(draft.isEmpty());
  draft.append("ключ");
  EXPECT_FALSE(draft.isBlank());
  EXPECT_EQ(draft.characterCount(), 7u);
  draft.removeLast();
  EXPECT_EQ(draft.text(), " \n\tклю");
}

TEST(KeyDraftClearingTest, WhenThePageEmptiesTheDraft) {
  KeyDraftClearing clearing({false, false, 0}, true);
  EXPECT_FALSE(clearing.connectionChanged({true, false, 0}));  // an attempt starts
  EXPECT_FALSE(clearing.connectionChanged({false, true, 0}));  // it failed: the key is kept
  EXPECT_FALSE(clearing.connectionChanged({true, false, 0}));
  EXPECT_TRUE(clearing.connectionChanged({false, false, 0}));  // it ended without error
  EXPECT_TRUE(clearing.connectionChanged({false, false, 1}));  // a new identity
  EXPECT_FALSE(clearing.connectionChanged({false, false, 1}));
  EXPECT_FALSE(clearing.windowVisibilityChanged(true));
  EXPECT_TRUE(clearing.windowVisibilityChanged(false));  // the window closed
  EXPECT_FALSE(clearing.windowVisibilityChanged(false));
}

}  // namespace
}  // namespace glossweave
