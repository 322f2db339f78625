#pragma once

// Transfers of the CLIPBOARD selection: reading a target from its owner (INCR included), and
// serving saved content as the owner, on an X connection and thread of its own.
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

// Asks the CLIPBOARD owner to convert to `target` into a property of `window` (which must have
// PropertyChangeMask selected) and reads it, INCR transfers included. Empty when the owner refuses,
// does not answer in time, or the data exceed `maximumBytes`.
std::optional<SelectionData> readSelection(Display* display, Window window, const SelectionAtoms& atoms,
                                           Atom target, std::chrono::milliseconds timeout,
                                           std::size_t maximumBytes);

// Owns CLIPBOARD and serves fixed content until another client takes it or the server is destroyed.
class SelectionServer {
 public:
  // Content as (target name, bytes), in the order to offer them.
  using Content = std::vector<std::pair<std::string, std::string>>;

  // Connects, calls `beforeOwning` with the owner window, and takes the selection with a real
  // server time stamp. Empty when the display cannot be opened or the selection was not taken.
  static std::unique_ptr<SelectionServer> start(const std::string& displayName, Content content,
                                                const std::function<void(Window)>& beforeOwning);
  ~SelectionServer();
  SelectionServer(const SelectionServer&) = delete;
  SelectionServer& operator=(const SelectionServer&) = delete;

  Window window() const { return window_; }

  struct Impl;

 private:
  explicit SelectionServer(std::unique_ptr<Impl> impl, Window window);
  std::unique_ptr<Impl> impl_;
  Window window_;
};

}  // namespace glossweave::linux_desktop
