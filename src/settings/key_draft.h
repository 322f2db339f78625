#pragma once

// The API key the user is typing on the provider page. The text lives only here (the masked field draws
// bullets from its length): it is never logged, its buffers are pages left out of core dumps
// (SecretAllocator), every buffer it leaves behind is wiped, and clearing the draft wipes it from
// memory at once.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/secret_memory.h"

namespace glossweave {

class KeyDraft {
 public:
  KeyDraft() = default;
  ~KeyDraft();
  KeyDraft(const KeyDraft&) = delete;
  KeyDraft& operator=(const KeyDraft&) = delete;

  // Appends typed or pasted text (UTF-8).
  void append(std::string_view text);
  // Removes the last character (a whole UTF-8 sequence).
  void removeLast();
  // Wipes the text and its undo state; the buffers stay allocated, overwritten with zeros.
  void clear();

  // Undo and redo of one step, for the field's editing commands. The text before the step is kept in
  // a buffer of its own, wiped as the text is; clear() forgets it.
  // Called before each change the user makes: the text now becomes the one undo returns to.
  void beginEdit();
  // Wipes the text but keeps what undo returns to (the user deleted the whole text).
  void eraseText();
  bool canUndo() const { return hasPrevious_ && !undone_; }
  bool canRedo() const { return hasPrevious_ && undone_; }
  void undo();
  void redo();

  // The draft as typed, for connectKey; valid until the next change.
  std::string_view text() const { return {bytes_.data(), bytes_.size()}; }
  bool isEmpty() const { return bytes_.empty(); }
  // Empty after trimming white space and line breaks from both ends (Connect stays disabled).
  bool isBlank() const;
  // Characters shown as bullets.
  std::size_t characterCount() const;

  // Tests: the storage the draft writes into, to check that clearing wiped it.
  const char* storage() const { return bytes_.data(); }
  std::size_t storageCapacity() const { return bytes_.capacity(); }

 private:
  using Buffer = std::vector<char, SecretAllocator<char>>;
  void reserve(std::size_t size);
  Buffer bytes_;
  // The other side of the one undo step: the text before it (or, once undone, the text after it).
  Buffer previous_;
  bool hasPrevious_ = false;
  bool undone_ = false;
};

// When the provider page empties the draft. None of these fires on the first appearance.
class KeyDraftClearing {
 public:
  // The connection's state at an update of the page.
  struct Connection {
    bool isConnecting = false;
    bool hasError = false;
    std::uint64_t epoch = 0;
  };

  explicit KeyDraftClearing(Connection initial, bool windowVisible)
      : last_(initial), windowVisible_(windowVisible) {}

  // True when the draft must be cleared: an attempt ended without an error, or the identity epoch moved.
  bool connectionChanged(Connection now);
  // True when the settings window stopped being open.
  bool windowVisibilityChanged(bool visible);

 private:
  Connection last_;
  bool windowVisible_;
};

}  // namespace glossweave
