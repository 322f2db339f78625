#include "settings/key_draft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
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

// Whether the page holding `address` is marked to stay out of core dumps (the "dd" flag).
bool leftOutOfDumps(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inRegion = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      inRegion = start <= at && at < end;
    } else if (inRegion && line.starts_with("VmFlags:")) {
      return (line + " ").find(" dd ") != std::string::npos;
    }
  }
  return false;
}

TEST(KeyDraftTest, TheKeyBeingTypedStaysOutOfCoreDumpsAsTheDraftGrows) {
  // Typed a character at a time, the draft grows past its first buffer several times; every buffer
  // it writes the key into, the live one and the undo one, is left out of core dumps.
  KeyDraft draft;
  std::string typed;
  const char* checked = nullptr;
  int buffers = 0;
  for (int i = 0; i < 3000; ++i) {
    typed.push_back(static_cast<char>('a' + i % 26));
    draft.beginEdit();
    draft.append(std::string_view(&typed.back(), 1));
    if (draft.storage() == checked) continue;
    checked = draft.storage();
    ++buffers;
    ASSERT_TRUE(leftOutOfDumps(checked)) << "after " << typed.size() << " characters";
  }
  EXPECT_GT(buffers, 3);
  EXPECT_EQ(draft.text(), typed);
  draft.undo();
  EXPECT_TRUE(leftOutOfDumps(draft.storage())) << "the undo buffer";
}

TEST(KeyDraftTest, GrowingAndDeletingLeaveNoCopyBehind) {
  KeyDraft draft;
  // Grows past the first buffer several times; the live one holds exactly the text.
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
