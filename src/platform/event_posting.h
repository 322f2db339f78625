#pragma once

// Posting synthetic keyboard events to other applications.

#include <cstdint>
#include <optional>

namespace glossweave {

// Modifier flags of keyboard events and of the input state (the desktop's Command is Ctrl on
// Linux, Option is Alt).
namespace ModifierFlag {
inline constexpr std::uint64_t capsLock = 1ULL << 16;
inline constexpr std::uint64_t shift = 1ULL << 17;
inline constexpr std::uint64_t control = 1ULL << 18;
inline constexpr std::uint64_t option = 1ULL << 19;
inline constexpr std::uint64_t command = 1ULL << 20;
inline constexpr std::uint64_t function = 1ULL << 23;
}  // namespace ModifierFlag

// Virtual key codes this application posts.
namespace VirtualKey {
inline constexpr std::uint16_t c = 8;
}

// One key event. `flags` are exactly the modifiers that travel with it; `sourceUserData` is the
// marker by which this application's own event monitors recognise it.
struct KeyboardEvent {
  std::uint16_t virtualKey = 0;
  bool keyDown = true;
  std::uint64_t flags = 0;
  std::int64_t sourceUserData = 0;
};

class EventPosting {
 public:
  virtual ~EventPosting() = default;

  // Whether this process may post events to others.
  virtual bool preflightPostEventAccess() = 0;
  // Whether secure keyboard entry is on (a password prompt or a screen locker owns the keyboard).
  virtual bool isSecureEventInputEnabled() = 0;
  // Whether keyboard events can be made now (an event source exists).
  virtual bool canCreateKeyboardEvents() = 0;
  // Posts to one process, whether or not it is frontmost.
  virtual void postToProcess(std::int32_t processIdentifier, const KeyboardEvent& event) = 0;
  // Posts at the session level: the frontmost application receives it.
  virtual void postToSession(const KeyboardEvent& event) = 0;
  // A key-down and its key-up posted as one: both go out or neither does. (A poster that checks
  // the recipient per event could drop the key-up alone and leave the key held.)
  virtual void postKeystrokeToProcess(std::int32_t processIdentifier, const KeyboardEvent& down,
                                      const KeyboardEvent& up) = 0;
  virtual void postKeystrokeToSession(const KeyboardEvent& down, const KeyboardEvent& up) = 0;
  // Whether a keystroke posted to a process is the very one posted at the session level: where
  // keystrokes reach only the focused window (X11), posting again at the session level to a source
  // that was in front the first time repeats the first.
  virtual bool processPostsGoToTheFocus() { return false; }

  // Asks the focused window of `processIdentifier` (the one posted keystrokes reach) to answer once
  // it has handled everything sent to it before the question. A program that is busy or stopped
  // answers late or not at all; but toolkits may answer before they have acted on a keystroke posted
  // before the question (Qt queues the key and answers at once), so an answer is only a hint. None
  // when that window cannot be asked.
  virtual std::optional<std::uint64_t> askForAnswerAfterInput(std::int32_t processIdentifier) = 0;
  // Whether the window asked by `question` has answered.
  virtual bool wasAnswered(std::uint64_t question) = 0;
};

}  // namespace glossweave
