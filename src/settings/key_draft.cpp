/*
 * Holds typed secret text in two wiped buffers, the current text and the other side of a single
 * undo step, and decides when that text must go. An edit starts with beginEdit, which copies the
 * text aside; append, removeLast or eraseText then changes it, and undo and redo swap the two
 * buffers. Growth goes through one helper, so a reallocation by the vector itself does not leave
 * an unwiped copy behind.
 */
#include "settings/key_draft.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "base/unicode.h"

namespace glossweave {
namespace {

using Buffer = std::vector<char, SecretAllocator<char>>;

// Covers the whole capacity, not just the size, because bytes of earlier, longer text can lie past
// the end.
void wipe(Buffer& bytes) {
  if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
}

// Grows `bytes` to hold at least `size` bytes; the old buffer is wiped before it is freed.
void reserveWiped(Buffer& bytes, std::size_t size) {
  if (size <= bytes.capacity()) return;
  Buffer larger;
  // At least doubles, starting from 64: needing 65 bytes with room for 64 gives 128, needing 300
  // gives 300.
  larger.reserve(std::max<std::size_t>(size, std::max<std::size_t>(64, bytes.capacity() * 2)));
  larger.insert(larger.end(), bytes.begin(), bytes.end());
  wipe(bytes);
  bytes.swap(larger);
}

}  // namespace

KeyDraft::~KeyDraft() {
  wipe(bytes_);
  wipe(previous_);
}

void KeyDraft::reserve(std::size_t size) {
  reserveWiped(bytes_, size);
}

// Starting an edit after an undo overwrites the text redo would have brought back.
void KeyDraft::beginEdit() {
  wipe(previous_);
  previous_.clear();
  reserveWiped(previous_, bytes_.size());
  previous_.insert(previous_.end(), bytes_.begin(), bytes_.end());
  hasPrevious_ = true;
  undone_ = false;
}

void KeyDraft::eraseText() {
  wipe(bytes_);
  bytes_.clear();
}

void KeyDraft::undo() {
  if (!canUndo()) return;
  bytes_.swap(previous_);  // a swap moves no bytes: nothing is left behind unwiped
  undone_ = true;
}

void KeyDraft::redo() {
  if (!canRedo()) return;
  bytes_.swap(previous_);
  undone_ = false;
}

void KeyDraft::append(std::string_view text) {
  reserve(bytes_.size() + text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void KeyDraft::removeLast() {
  if (bytes_.empty()) return;
  // Steps back over UTF-8 continuation bytes to the lead byte: for 61 C3 A9, end goes from 2 to 1,
  // two bytes are wiped and 61 remains.
  std::size_t end = bytes_.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(bytes_[end]) & 0xC0) == 0x80) --end;
  OPENSSL_cleanse(bytes_.data() + end, bytes_.size() - end);
  bytes_.resize(end);
}

void KeyDraft::clear() {
  wipe(bytes_);
  bytes_.clear();
  wipe(previous_);
  previous_.clear();
  hasPrevious_ = false;
  undone_ = false;
}

bool KeyDraft::isBlank() const {
  return unicode::trimWhitespaceAndNewlines(text()).empty();
}

std::size_t KeyDraft::characterCount() const {
  std::size_t count = 0;
  for (const char byte : bytes_) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool KeyDraftClearing::connectionChanged(Connection now) {
  const bool attemptEndedWell = last_.isConnecting && !now.isConnecting && !now.hasError;
  const bool epochMoved = now.epoch != last_.epoch;
  // Stored only after both comparisons, which need the previous state. An attempt that ends with
  // an error keeps the draft unless the epoch moved too.
  last_ = now;
  return attemptEndedWell || epochMoved;
}

bool KeyDraftClearing::windowVisibilityChanged(bool visible) {
  const bool closed = windowVisible_ && !visible;
  windowVisible_ = visible;
  return closed;
}

}  // namespace glossweave
