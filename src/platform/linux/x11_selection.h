#pragma once

// Transfers of the CLIPBOARD selection: reading a target from its owner (INCR included), and
// serving saved content as the owner, each on an X connection of its own.
//
// Internal to the Linux backend: this header brings in Xlib.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glossweave::linux_desktop {

// The atoms the selection code needs, interned once.
struct SelectionAtoms {
  Atom clipboard, targets, multiple, timestamp, incr, utf8String, atom, integer, property;
  Atom text, string, plainText, clipboardManager, saveTargets;
  static SelectionAtoms intern(Display* display);
};

// Bytes read from the owner, with the property type and format they came with.
struct SelectionData {
  Atom type = 0;
  int format = 8;
  std::string bytes;  // format 16 and 32 items packed as 16- and 32-bit values
};

// Waits for an event matching `match`, reading the connection until `deadline`.
bool waitForEvent(Display* display, XEvent& event, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool(const XEvent&)>& match);

// Reads CLIPBOARD targets from their owner on a connection of its own; thread-safe (reads take
// turns). Every read asks into a property of its own, so that a late answer or the rest of an
// abandoned transfer never lands in another read, and events that are not the read's own are
// passed over. A transfer given up half-way (too large, too slow, or read far enough) is let go by
// to its end in the background, each chunk deleted unread: an owner serving by INCR waits for each
// chunk to be taken and would otherwise stay stuck, answering nobody (xclip, for one, has no way to
// be told the transfer is over). A read of the same owner waits for that (within its own
// step); a read of another owner, once the clipboard changed hands, does not.
class SelectionReader {
 public:
  struct Limits {
    // Each round trip with the owner (the answer, each INCR chunk).
    std::chrono::milliseconds step{1000};
    // The whole read, INCR included.
    std::chrono::steady_clock::time_point deadline;
    std::size_t maximumBytes = 16777216;
    // A reader that needs only to know the content is longer than this: the read returns the first
    // bytes past it (a few more, in whole 32-bit units) and brings no more of the content over;
    // the rest of an INCR transfer is let go by unread.
    std::size_t enough = SIZE_MAX;
  };

  // A reader of the selection named `selection` (CLIPBOARD unless said otherwise). Empty when the
  // display cannot be opened.
  static std::unique_ptr<SelectionReader> open(const std::string& displayName,
                                               const std::string& selection = "CLIPBOARD");
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // Asks the selection's owner to convert to `target` and reads the answer. Empty when there is no
  // owner, it refuses, does not answer within the limits, or the data exceed the maximum; `refused`,
  // when given, tells the owner's refusal (it answered, with nothing under that target) apart from
  // the rest.
  std::optional<SelectionData> read(Atom target, const Limits& limits, bool* refused = nullptr);
  // Whether any client owns the selection now.
  bool hasOwner();
  Atom atom(const std::string& name);
  std::optional<std::string> atomName(Atom atom);
  const SelectionAtoms& atoms() const { return atoms_; }
  // The bytes of content read off the server since the reader was opened (what it was handed, not
  // what it let go by unread).
  std::size_t bytesBroughtOver();
  // Transfers given up on and still being let go by to their end.
  std::size_t drainingTransfers();
  // The most bytes one read has held since the reader was opened: never more than its maximum,
  // since a piece that would take it over is not transferred.
  std::size_t mostBytesHeld();

  struct Impl;

 private:
  SelectionReader(std::unique_ptr<Impl> impl, const SelectionAtoms& atoms);
  std::unique_ptr<Impl> impl_;
  SelectionAtoms atoms_;
};

// Owns CLIPBOARD and serves fixed content until another client takes it or the server is destroyed.
// UTF-8 text is also offered under the names X11 programs ask for (UTF8_STRING, TEXT, and STRING
// when it is Latin-1), unless the content names them itself.
class SelectionServer {
 public:
  // One target to offer: its name, its bytes and the property type to answer in (the target's own
  // name when empty).
  struct Entry {
    std::string target;
    std::string bytes;
    std::string type;
  };
  // Content in the order to offer it.
  using Content = std::vector<Entry>;

  // Connects, calls `beforeOwning` with the owner window and the server time stamp it will own
  // the selection with, and takes the selection (replacing the previous owner in one step). Empty
  // when the display cannot be opened or the selection was not taken.
  static std::unique_ptr<SelectionServer> start(const std::string& displayName, Content content,
                                                const std::function<void(Window, Time)>& beforeOwning);
  ~SelectionServer();
  SelectionServer(const SelectionServer&) = delete;
  SelectionServer& operator=(const SelectionServer&) = delete;

  Window window() const { return window_; }
  // Whether it stopped serving (it lost the selection and finished its transfers).
  bool hasEnded() const;
  // Asks the clipboard manager (the owner of CLIPBOARD_MANAGER), when one runs, to save the
  // content (SAVE_TARGETS), and serves its requests until it answers or `timeout` passes. Stops
  // serving anyone else afterwards. False when there is no manager, this server no longer owns
  // CLIPBOARD, or the manager did not confirm in time.
  bool handOverToManager(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit SelectionServer(std::unique_ptr<Impl> impl, Window window);
  std::unique_ptr<Impl> impl_;
  Window window_;
};

}  // namespace glossweave::linux_desktop
