#pragma once

// The user's input: held buttons and modifiers, the pointer, and monitors of presses.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/registration.h"
#include "platform/screens.h"

namespace glossweave {

enum class InputEventType : std::uint8_t {
  leftMouseDown = 1,
  rightMouseDown = 3,
  keyDown = 10,
  otherMouseDown = 25,
};

constexpr std::uint64_t inputEventMask(InputEventType type) {
  return 1ULL << static_cast<std::uint8_t>(type);
}

// One input event seen by a monitor. `sourceUserData` is absent when the event carries no
// low-level event record; otherwise the marker its poster wrote (0 for the user's own events).
// `processIdentifier` is the process whose window had the keyboard focus when the press was made
// (a key goes there; a click may be what moves the focus away), 0 when the desktop cannot tell.
struct InputEvent {
  InputEventType type = InputEventType::leftMouseDown;
  int windowNumber = 0;
  double timestamp = 0;  // seconds since system start-up
  std::optional<std::int64_t> sourceUserData = 0;
  std::int32_t processIdentifier = 0;
  // The process the press itself went to: the window under the pointer for a button (a click into
  // another window is pressed while this one is still active), the window with the keyboard focus for
  // a key; 0 when the desktop cannot tell (then `processIdentifier` stands for it);
  // `noApplication` when it went to no application's window (a click on the bare desktop).
  std::int32_t receiverProcessIdentifier = 0;
  static constexpr std::int32_t noApplication = -1;
  // A key that cannot copy anything in the window it goes to: a modifier alone, or a key pressed while
  // Alt or Super is held, which the window manager's shortcuts (Alt+Tab) take.
  bool inertKey = false;
  // A key that copies in most applications: C or Insert with Control held.
  bool copyKey = false;
  // Made while one of this application's menus held the pointer and the keyboard: it went to that
  // menu (and `processIdentifier` is this process), though the menu may have closed since.
  bool inOwnMenu = false;
};

using InputEventHandler = std::function<void(const InputEvent&)>;

class InputState {
 public:
  virtual ~InputState() = default;

  // Bit i set while mouse button i is down.
  virtual std::uint32_t pressedMouseButtons() = 0;
  // ModifierFlag bits currently down.
  virtual std::uint64_t modifierFlags() = 0;
  // The pointer in global screen coordinates (see screens.h).
  virtual Point mouseLocation() = 0;

  // Monitors of events matching `mask` (inputEventMask bits), made after the monitor was added;
  // handlers run on the main executor.
  // Global monitors see events sent to other applications, local ones events sent to this one
  // (local events are never swallowed). An empty result means the monitor could not be installed.
  virtual std::optional<PlatformRegistration> addGlobalMonitor(std::uint64_t mask,
                                                               InputEventHandler handler) = 0;
  virtual std::optional<PlatformRegistration> addLocalMonitor(std::uint64_t mask,
                                                              InputEventHandler handler) = 0;
};

}  // namespace glossweave
