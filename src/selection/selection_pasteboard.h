#pragma once

// The clipboard side of a capture: a bounded snapshot of everything on it, the plain text of one
// clipboard generation, and a restore that writes the snapshot back only while nobody else wrote.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/task.h"
#include "platform/pasteboard.h"

namespace glossweave {

struct SelectionClipboardSnapshot {
  using Representation = PasteboardRepresentation;
  std::int64_t changeCount = 0;
  std::vector<std::vector<Representation>> items;
  friend bool operator==(const SelectionClipboardSnapshot&, const SelectionClipboardSnapshot&) = default;
};

// Whose a clipboard generation is.
enum class WriteOrigin {
  // The source's copy: written by the source, or clipboard managers that own every copy took it over
  // (each of their writes within `takeOverTime` of the one before, back to the source's), or a write
  // carrying the very text the source copied, at any time after it, by a process the user did not
  // press in (the watch asks only within its grace after the copy was put back).
  source,
  // The user's content still: the generation that holds it, this program's restore of it, or
  // managers taking either over.
  usersContent,
  // New content of someone else's: a copy the user made in another application (a process the
  // user pressed in, or managers taking its write over), another program's write.
  user,
  // The desktop does not tell: no record of the write, its writer went away before it was asked, or
  // the clipboard was emptied.
  unknown,
};

// What is known when asking whose a generation is.
struct WriteEvidence {
  // The process whose writes are the source's.
  std::int32_t source = 0;
  // The generation that holds the user's content; nothing before it is looked at.
  std::int64_t since = 0;
  // Whether the user pressed a key or button in a window of this process (other than the source)
  // since the capture began: its writes are the user's copies there.
  std::function<bool(std::int32_t)> pressedIn = [](std::int32_t) { return false; };
  // The text the source copied, when it was read: a write carrying it by a process the user did not
  // press in is a clipboard manager serving the source's copy again (as managers slowed between their
  // read and their claim do, after the user's content was put back).
  std::optional<std::string> copied;
  // The user's content as it was saved: its plain text and the types it lists. Where a write carries
  // the copied text and that is the user's text too, only what else it lists tells the two apart.
  std::optional<std::string> usersText;
  std::vector<std::string> usersTypes;
};

// What one clipboard generation carries, as far as it was read: its plain text, and the types it
// lists (nothing when they were not read).
struct WriteContent {
  std::optional<std::string_view> text;
  const std::vector<std::string>* types = nullptr;
};

// All operations are called on the main executor; failures throw SelectionAccessFailure.
class SelectionPasteboard {
 public:
  virtual ~SelectionPasteboard() = default;
  virtual std::int64_t changeCount() = 0;
  virtual SelectionClipboardSnapshot snapshot() = 0;
  // The plain text of generation `changeCount`, or none when no item has plain text.
  virtual std::optional<std::string> text(std::int64_t changeCount) = 0;
  // snapshot() and text() for a caller on the main executor: their reads wait on the clipboard's
  // owner, another program, so an implementation may make them elsewhere.
  virtual Task<SelectionClipboardSnapshot> readSnapshot() { co_return snapshot(); }
  // The least time an owner that listed its content is given to hand over its text.
  static constexpr Duration minimumTextRead = std::chrono::milliseconds(150);

  // The text from an owner that must answer by `deadline` on the pasteboard's clock: one that has
  // not listed its content by then (a busy or hung program), or not handed over its text by then
  // (at least `minimumTextRead` after its list came), is given up on (SelectionAccessFailure:
  // unavailable, since its program did not respond in time; clipboardUnavailable where the clipboard
  // changed meanwhile). A text longer than `enough` bytes may be read only that far, a large
  // transfer's rest left unread: the text is then cut at a character's end, still longer than `enough`.
  virtual Task<std::optional<std::string>> readTextBefore(std::int64_t changeCount,
                                                          MonotonicTime /*deadline*/,
                                                          std::size_t /*enough*/) {
    co_return text(changeCount);
  }
  // The selection offered without a keystroke (X11's PRIMARY) as it stands, read before `deadline`
  // on the pasteboard's clock, its text no further than tells it holds more than `enough` bytes: it
  // waits on its owner, another program. Nothing is offered where the desktop offers none.
  virtual Task<Pasteboard::OfferedSelection> readOffered(std::size_t /*enough*/, MonotonicTime /*deadline*/) {
    co_return Pasteboard::OfferedSelection{};
  }
  // Writes the snapshot back while the clipboard still holds generation `replacing`.
  virtual bool restore(const SelectionClipboardSnapshot& snapshot, std::int64_t replacing) = 0;
  // restore() for a caller on the main executor: handing megabytes to a new owner of the clipboard
  // takes long, so an implementation may make the write elsewhere. The snapshot is not copied here
  // (megabytes copied on the main thread hold it up as long): the caller awaits the write at once
  // and keeps `snapshot` alive until it ends.
  virtual Task<bool> writeBack(const SelectionClipboardSnapshot& snapshot, std::int64_t replacing) {
    co_return restore(snapshot, replacing);
  }
  // The process that wrote the current content, when the desktop can tell.
  virtual std::optional<std::int32_t> ownerProcessIdentifier() = 0;
  // Who made generation `generation`, while the desktop remembers it.
  virtual std::optional<PasteboardWrite> writeOf(std::int64_t /*generation*/) { return std::nullopt; }
  // Whether the clipboard is empty only because the writer of `generation` went away since.
  virtual bool ownerVanishedAfter(std::int64_t /*generation*/) { return false; }
  // The process that declares itself the clipboard manager, when the desktop can tell.
  virtual std::optional<std::int32_t> clipboardManagerProcess() { return std::nullopt; }

  // How soon after a write a clipboard manager's write of the same content counts as that write
  // taken over.
  static constexpr Duration takeOverTime = std::chrono::milliseconds(500);

  // Whose clipboard generation `generation` is, from who wrote it and the generations before it,
  // where the user pressed, and what it carries. The one answer for a capture, the watch after it
  // and the capture's question about an earlier source's late copy.
  WriteOrigin originOf(std::int64_t generation, const WriteEvidence& evidence, WriteContent content = {});
  // Whether the user pressed in `process` since the capture began, so that its writes are the user's
  // copies there: never the process that declares itself the clipboard manager.
  bool userCopiesIn(const WriteEvidence& evidence, std::int32_t process);
  // Whether a text read from a write is the text the source copied: the same, or, where a read was
  // cut at `cutPast` bytes (both are longer), the same as far as the shorter goes.
  static bool carriesCopiedText(std::string_view text, std::string_view copied, std::size_t cutPast);
  // The types of generation `changeCount`'s items, every item's in order, given up on at `deadline`;
  // nothing when the owner did not list them in time or the clipboard changed meanwhile.
  virtual Task<std::optional<std::vector<std::string>>> readTypesBefore(std::int64_t /*changeCount*/,
                                                                        MonotonicTime /*deadline*/) {
    co_return std::nullopt;
  }
};

// writeBack() where a write that fails to run counts as refused. The caller keeps `snapshot` alive
// until this ends.
Task<bool> putBack(SelectionPasteboard& pasteboard, const SelectionClipboardSnapshot& snapshot,
                   std::int64_t replacing);

class SystemSelectionPasteboard final : public SelectionPasteboard {
 public:
  static constexpr std::size_t maximumItems = 100;
  static constexpr std::size_t maximumRepresentations = 256;
  static constexpr std::size_t maximumBytes = 16777216;
  static constexpr Duration snapshotTimeLimit = std::chrono::milliseconds(500);
  // A plain text up to this size is kept under each name its owner serves it, as served; a larger
  // one once, and given back under the desktop's usual text names from it.
  static constexpr std::size_t textNamesKeptUpTo = 1048576;

  // `clock` is the monotonic clock the snapshot's time limit runs on. `readExecutor`, when given,
  // is where readSnapshot() and readTextBefore() make their reads and writeBack() its write (it outlives
  // the pasteboard).
  SystemSelectionPasteboard(Pasteboard& pasteboard, std::function<MonotonicTime()> clock,
                            Executor* readExecutor = nullptr);

  std::int64_t changeCount() override;
  SelectionClipboardSnapshot snapshot() override;
  std::optional<std::string> text(std::int64_t changeCount) override;
  Task<SelectionClipboardSnapshot> readSnapshot() override;
  Task<std::optional<std::string>> readTextBefore(std::int64_t changeCount, MonotonicTime deadline,
                                                  std::size_t enough) override;
  Task<std::optional<std::vector<std::string>>> readTypesBefore(std::int64_t changeCount,
                                                                MonotonicTime deadline) override;
  Task<Pasteboard::OfferedSelection> readOffered(std::size_t enough, MonotonicTime deadline) override;
  // A written snapshot replaces what is there in one step; when the clipboard emptied because the
  // owner of `replacing` went away, the snapshot goes back too (nobody else wrote).
  bool restore(const SelectionClipboardSnapshot& snapshot, std::int64_t replacing) override;
  // Made where the reads are made, when that is given.
  Task<bool> writeBack(const SelectionClipboardSnapshot& snapshot, std::int64_t replacing) override;
  std::optional<std::int32_t> ownerProcessIdentifier() override;
  std::optional<PasteboardWrite> writeOf(std::int64_t generation) override {
    return pasteboard_.writeOf(generation);
  }
  bool ownerVanishedAfter(std::int64_t generation) override {
    return pasteboard_.ownerVanishedAfter(generation);
  }
  std::optional<std::int32_t> clipboardManagerProcess() override {
    return pasteboard_.clipboardManagerProcessIdentifier();
  }

  // Whether any type of any item marks the content as concealed, transient, generated or a
  // password manager's.
  static bool containsSensitiveType(const std::vector<std::vector<std::string>>& itemTypes);

 private:
  // The steady-clock time at which `limit` (on clock_) passes.
  std::chrono::steady_clock::time_point steadyDeadline(MonotonicTime limit) const;
  // text(), given up on at `answerBy` when one is given, and read no further than needed to tell
  // that it is longer than `enough`.
  std::optional<std::string> textBefore(std::int64_t changeCount, std::optional<MonotonicTime> answerBy,
                                        std::size_t enough = SIZE_MAX);

  Pasteboard& pasteboard_;
  std::function<MonotonicTime()> clock_;
  Executor* readExecutor_;
};

}  // namespace glossweave
