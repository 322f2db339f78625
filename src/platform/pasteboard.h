#pragma once

// The desktop's clipboard (the X11 CLIPBOARD selection), as items of typed representations.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registration.h"

namespace glossweave {

struct PasteboardRepresentation {
  std::string type;
  std::string data;  // bytes
  // What the desktop said the bytes are encoded as, where it tells more than `type` (on X11 the
  // property type its owner answered in, such as COMPOUND_TEXT for TEXT), so that a write gives
  // them back as they came; empty: as `type` says.
  std::string encoding;
  friend bool operator==(const PasteboardRepresentation&, const PasteboardRepresentation&) = default;
};
// One item: its representations in the item's type order.
using PasteboardItem = std::vector<PasteboardRepresentation>;

// Who made one generation of the clipboard, and when.
struct PasteboardWrite {
  // The writing process; 0 when the desktop cannot tell (the writer went away before it was asked)
  // or when the write emptied the clipboard.
  std::int32_t process = 0;
  // Written by this process (a restore).
  bool own = false;
  // The clipboard was emptied (its owner gave it up or went away): nobody's content.
  bool emptied = false;
  // When the write was made, as the desktop stamps it (on X11 the server's time of the change, not
  // when this process read of it: a backlog of events reads late).
  std::chrono::steady_clock::time_point at{};
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // The type of UTF-8 plain text.
  static constexpr std::string_view plainTextType = "text/plain;charset=utf-8";

  // Raised on every change of owner or content.
  virtual std::int64_t changeCount() = 0;
  // The types of every item, in order; empty when the pasteboard gives no item list.
  virtual std::optional<std::vector<std::vector<std::string>>> itemTypes() = 0;
  // The bytes of one item for one type; empty when it has none (or the read failed).
  virtual std::optional<std::string> data(std::size_t item, std::string_view type) = 0;
  // The same two reads, giving up once `deadline` (steady clock) has passed: the content comes
  // from another program, and a snapshot has one bound for all its reads together.
  virtual std::optional<std::vector<std::vector<std::string>>> itemTypesBefore(
      std::chrono::steady_clock::time_point /*deadline*/) {
    return itemTypes();
  }
  virtual std::optional<std::string> dataBefore(std::size_t item, std::string_view type,
                                                std::chrono::steady_clock::time_point /*deadline*/) {
    return data(item, type);
  }
  // dataBefore() for a reader that needs no more than `enough` bytes: it may stop once more came and
  // return those (then more than `enough`), so that a content known to be too long is not
  // transferred whole.
  virtual std::optional<std::string> dataPrefixBefore(std::size_t item, std::string_view type,
                                                      std::size_t /*enough*/,
                                                      std::chrono::steady_clock::time_point deadline) {
    return dataBefore(item, type, deadline);
  }
  // One representation as a snapshot keeps it, read before `deadline`: its bytes and their
  // encoding, or `refused` when the owner lists the type but answers that it has nothing under it
  // (nobody can paste it, so it is no part of the content); neither when the read failed.
  struct RepresentationRead {
    std::optional<PasteboardRepresentation> representation;
    bool refused = false;
  };
  virtual RepresentationRead representationBefore(std::size_t item, std::string_view type,
                                                  std::chrono::steady_clock::time_point deadline) {
    auto bytes = dataBefore(item, type, deadline);
    if (!bytes) return {};
    return {PasteboardRepresentation{std::string(type), std::move(*bytes), {}}, false};
  }
  // Whether `type` is another name of the plain text (plainTextType) that a write offers again from
  // the plain text when the content does not carry it: a snapshot of a large text keeps the text
  // once rather than under every name.
  virtual bool isTextName(std::string_view /*type*/) const { return false; }
  // The process that wrote the current content, when the desktop can tell.
  virtual std::optional<std::int32_t> ownerProcessIdentifier() = 0;
  // The process that declares itself the desktop's clipboard manager (on X11 the owner of
  // CLIPBOARD_MANAGER), when one does and the desktop can tell.
  virtual std::optional<std::int32_t> clipboardManagerProcessIdentifier() { return std::nullopt; }
  // How many of the last writes a desktop remembers.
  static constexpr std::size_t writesRemembered = 32;
  // The write that made generation `generation`, while the desktop still remembers it (the last
  // `writesRemembered`), as it saw it happen: the writer is asked when the change is seen, so that a
  // clipboard manager taking a copy over at once does not hide who copied.
  virtual std::optional<PasteboardWrite> writeOf(std::int64_t /*generation*/) { return std::nullopt; }
  // Whether the pasteboard is empty now only because the program that wrote generation
  // `generation` went away (on X11 the content lives in its owner), with nothing written since.
  virtual bool ownerVanishedAfter(std::int64_t /*generation*/) { return false; }
  // Starts new contents written by this process and returns the change count they carry. What
  // the pasteboard holds stays until writeItems() replaces it, so that a refused write never
  // leaves it empty. `currentHostOnly`: the contents are not offered to other devices.
  virtual std::int64_t prepareForNewContents(bool currentHostOnly) = 0;
  // Replaces the content with `items` after prepareForNewContents(), in one step; no items empty
  // the pasteboard. False when the desktop refuses (the previous content stays).
  virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;

  // The selection a program offers without any keystroke (X11's PRIMARY: what is selected now):
  // its owner process, when the desktop can tell, and its UTF-8 text. Desktops without one answer
  // nothing.
  virtual std::optional<std::int32_t> selectionOwnerProcessIdentifier() { return std::nullopt; }
  // A program taking that selection: its process when the desktop can tell (none when the selection
  // was given up), and when it took it as the desktop stamps it, on the clock of the user's input
  // (InputEvent::timestamp, seconds since start-up), so that a press in the owner after its take is
  // told from the press that made it.
  struct SelectionTake {
    std::optional<std::int32_t> owner;
    double at = 0;
  };
  // Calls `changed` (on any thread) each time a program takes that selection or gives it up.
  // Desktops without one give no registration.
  virtual std::optional<PlatformRegistration> observeSelectionOwner(
      std::function<void(const SelectionTake&)> /*changed*/) {
    return std::nullopt;
  }
  // When its current owner took it (InputEvent::timestamp's clock), where the desktop saw the take
  // happen; none when it did not (the take came before this process looked) or nobody owns it.
  virtual std::optional<double> selectionTakenAt() { return std::nullopt; }
  virtual std::optional<std::string> selectionText() { return std::nullopt; }
  // The same text read no further than tells that it holds more than `enough` bytes (a large one is
  // cut there): for a question that needs only to know whether text is offered.
  virtual std::optional<std::string> selectionTextPrefix(std::size_t /*enough*/) { return selectionText(); }

  // The offered selection as it stands, read in one go before `deadline`: its owner, the types it
  // lists and its UTF-8 text read no further than tells that it holds more than `enough` bytes. The
  // owner is none when nobody owns it, or when it changed hands during the read.
  struct OfferedSelection {
    std::optional<std::int32_t> owner;
    std::vector<std::string> types;
    std::optional<std::string> text;
    // False when the owner did not answer in time, rather than refusing the text.
    bool answered = true;
  };
  virtual OfferedSelection offeredSelectionBefore(std::size_t /*enough*/,
                                                  std::chrono::steady_clock::time_point /*deadline*/) {
    return {};
  }
};

}  // namespace glossweave
