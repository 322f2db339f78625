#include "settings/key_draft.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/unicode.h"

namespace glossweave {
namespace {

void wipe(std::vector<char>& bytes) {
  if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
}

}  // namespace

KeyDraft::~KeyDraft() {
  wipe(bytes_);
}

void KeyDraft::reserve(std::size_t size) {
  if (size <= bytes_.capacity()) return;
  // Grow by hand so the old buffer is wiped before it is freed.
  std::vector<char> larger;
  larger.reserve(std::max<std::size_t>(size, std::max<std::size_t>(64, bytes_.capacity() * 2)));
  larger.insert(larger.end(), bytes_.begin(), bytes_.end());
  wipe(bytes_);
  bytes_.swap(larger);
}

void KeyDraft::append(std::string_view text) {
  reserve(bytes_.size() + text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void KeyDraft::removeLast() {
  if (bytes_.empty()) return;
  std::size_t end = bytes_.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(bytes_[end]) & 0xC0) == 0x80) --end;
  OPENSSL_cleanse(bytes_.data() + end, bytes_.size() - end);
  bytes_.resize(end);
}

void KeyDraft::clear() {
  wipe(bytes_);
  bytes_.clear();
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
  last_ = now;
  return attemptEndedWell || epochMoved;
}

bool KeyDraftClearing::windowVisibilityChanged(bool visible) {
  const bool closed = windowVisible_ && !visible;
  windowVisible_ = visible;
  return closed;
}

}  // namespace glossweave
