#pragma once

// The desktop's clipboard (the X11 CLIPBOARD selection), as items of typed representations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glossweave {

struct PasteboardRepresentation {
  std::string type;
  std::string data;  // bytes
  friend bool operator==(const PasteboardRepresentation&, const PasteboardRepresentation&) = default;
};
// One item: its representations in the item's type order.
using PasteboardItem = std::vector<PasteboardRepresentation>;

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
  // The process that wrote the current content, when the desktop can tell.
  virtual std::optional<std::int32_t> ownerProcessIdentifier() = 0;
  // Clears the pasteboard for new contents written by this process and returns the new change
  // count. `currentHostOnly`: the contents are not offered to other devices.
  virtual std::int64_t prepareForNewContents(bool currentHostOnly) = 0;
  // Writes items after prepareForNewContents(); false when the desktop refuses.
  virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;

  // The selection a program offers without any keystroke (X11's PRIMARY: what is selected now):
  // its owner process, when the desktop can tell, and its UTF-8 text. Desktops without one answer
  // nothing.
  virtual std::optional<std::int32_t> selectionOwnerProcessIdentifier() { return std::nullopt; }
  virtual std::optional<std::string> selectionText() { return std::nullopt; }
};

}  // namespace glossweave
