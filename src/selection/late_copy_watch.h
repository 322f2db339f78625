#pragma once

// The user's clipboard, watched after captures gave up on their sources: a source's copy that lands
// late (busy, stopped or frozen with our keystroke queued) is undone by putting the user's content
// back. One watch serves every such source at once, so that a newer capture of another application
// does not cut an older source's watch short. A capture pauses the watch while it copies and puts
// back (it undoes itself a watched source's copy landing meanwhile), then hands the watch on.
// Anyone else's write meanwhile (the user copying elsewhere, another program) is the user's content
// from then on: it is saved, and a watched source's copy landing after it puts that content back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "selection/application_identity.h"
#include "selection/selection_pasteboard.h"

namespace glossweave {

// The user's clipboard, still to be put back should the source's copy land after the capture gave
// up on it.
struct ClipboardGuard {
  SelectionClipboardSnapshot snapshot;
  std::int32_t source = 0;
  // The generation that holds the user's content: the snapshot's, or the restored one.
  std::int64_t userGeneration = 0;
  // How many copies of the source's, one for each request the capture made, may still land.
  int copiesExpected = 1;
};

class LateCopyWatch : public std::enable_shared_from_this<LateCopyWatch> {
 public:
  // A source whose copy may still land.
  struct Source {
    SourceApplicationID application;
    // The process whose writes are the source's (the clipboard's owner when it copies).
    std::int32_t processIdentifier = 0;
    // How long after it was handed on, and after it last was `waiting`, the source is watched.
    Duration grace{};
    // How often the clipboard is looked at while the source is watched.
    Duration pollInterval = std::chrono::milliseconds(20);
    // How many copies of the source's may still land (one for each request still unanswered): until
    // the last has, the source is waited for as before its first. None for a capture that read the
    // copy and put the user's content back: only a manager serving that copy again is looked out for.
    int copiesExpected = 1;
    // A key or button press in the source: a copy there after the first one it makes from then on
    // may be the user's own. Once its copy landed, the source is no longer watched from such a press;
    // before, only until its first copy was put back.
    std::function<bool()> userActed = [] { return false; };
    // A copy key typed into the source: its copy from then on carries the user's own, and stands.
    std::function<bool()> userCopied = [] { return false; };
    // Whether the user pressed in a window of another application's process: its writes are the
    // user's copies there, not a clipboard manager's take-over of the source's.
    std::function<bool(std::int32_t)> pressedIn = [](std::int32_t) { return false; };
    // The text the source copied, when the capture read it: a clipboard manager serving it again
    // within the grace after the copy was put back serves the source's copy (a claim later than that
    // is not looked out for, and stands).
    std::optional<std::string> copied;
    // The source may not have handled our keystroke yet (stopped, frozen, or within the bounded wait
    // for a busy one, whatever it answers to a ping): it copies whenever it gets to it, so its grace
    // starts again.
    std::function<bool()> waiting = [] { return false; };
    // The source shows that it has not handled our keystroke yet (stopped, frozen, it has not
    // answered the question asked after it, or it cannot be asked): a newer keystroke would only
    // queue behind it. A hint, never the guard's length: toolkits answer the question early.
    std::function<bool()> holdsKeystroke = [] { return false; };
    // Called once, when the source is no longer watched (not when the watch itself goes away).
    std::function<void()> finished = [] {};
  };

  // How a capture leaves the clipboard when it ends.
  struct Handover {
    enum class Clipboard {
      // It asked for no copy: whatever changed meanwhile is looked at as before.
      untouched,
      // The user's content is at `userGeneration`; `snapshot`, when given, is that content as the
      // capture saved it (newer than the watch's own).
      users,
      // A copy in the source may be the user's own (the user acted there): the content the watch
      // holds is no longer the user's, and nothing is watched any more.
      unknown,
    };
    Clipboard clipboard = Clipboard::untouched;
    std::int64_t userGeneration = 0;
    std::optional<SelectionClipboardSnapshot> snapshot;
    // The capture's source, when its copy may still land.
    std::optional<Source> source;
  };

  // The watch looks at `pasteboard` on `main`, which outlives it.
  LateCopyWatch(std::shared_ptr<SelectionPasteboard> pasteboard, Executor& main);
  LateCopyWatch(const LateCopyWatch&) = delete;
  LateCopyWatch& operator=(const LateCopyWatch&) = delete;

  // A capture is about to save the clipboard: a watched source's copy that landed is put back at
  // once, and changes are left to the capture until it hands over.
  Task<void> pause();
  void handOver(Handover handover);

  // Whether any source is watched.
  bool active() const { return !sources_.empty(); }
  // Whether `process` is a watched source's: its write is a late copy, not anyone's new content.
  bool watchesProcess(std::int32_t process) const;
  // Whether generation `count`, owned by `owner`, is a watched source's late copy: written by it, a
  // clipboard manager's take-over of its copy, or a write carrying it (read as the watch reads it).
  Task<bool> carriesLateCopy(std::int32_t owner, std::int64_t count);
  // Whether `application` is watched, holds our keystroke still and its copy has not landed.
  bool waitingOn(const SourceApplicationID& application) const;
  // Whether the clipboard may still change for a watched source, as a quit waits for it: a copy
  // within its grace or from a source that shows it holds our keystroke, or a copy put back that a
  // clipboard manager may serve again within the grace after it landed.
  bool expectsCopy() const;

 private:
  struct Watched {
    Source source;
    MonotonicTime deadline{};
    // When the grace after the give-up ends.
    MonotonicTime graceEnd{};
    // Its copies landed and were put back: only a further copy may still come, within its grace.
    bool landed = false;
    // When its last copy landed and was put back.
    MonotonicTime landedAt{};
    // How often the user's content was put back over its copy.
    int putBacks = 0;
    // A write carrying the user's own text was taken for its copy (by what else it lists) once.
    bool putBackOverTheUsersText = false;
    int copies = 0;
    // The user pressed a key or button in it before its copy landed. It handles its input in order,
    // so its first copy is still ours; a later one is the user's own.
    bool touched = false;
  };

  Task<void> run(std::shared_ptr<LateCopyWatch> self);
  // One look at the clipboard, which ends the watch once nothing is watched any more. With `now`, a watched
  // source's write is put back without waiting for it to settle.
  Task<void> look(bool now);
  // Saves the clipboard's generation `count`, someone else's content, as the user's; false when it
  // cannot be saved (protected, too large, changed again meanwhile).
  Task<bool> adopt(std::int64_t count);
  void end();
  void startIfNeeded();
  // Whose generation `count` is, asked for a watched source.
  WriteEvidence evidenceFor(const Watched& watched) const;
  // The watched source whose copy generation `count` (owned by `owner`) carries: written by it, taken
  // over by clipboard managers, or (read when a source's copied text is known) its text served again.
  // `again` tells the last: the copy was put back already.
  Task<std::vector<Watched>::iterator> writerOf(std::int32_t owner, std::int64_t count, bool& again);
  // Puts the user's content back over generation `count`, a copy of `watched`'s, and again (a few
  // times) over clipboard managers taking that copy over while it is put back.
  Task<bool> putBackOver(std::int64_t count, WriteEvidence evidence);
  // How many of the generations after `from`, up to `to`, `process` wrote itself.
  int writesBy(std::int32_t process, std::int64_t from, std::int64_t to) const;

  // Thrown by writerOf() when the generation asked about was written over while its text was read.
  struct WrittenAgain {};
  // Keeps `snapshot` as the user's content to put back.
  void keep(SelectionClipboardSnapshot snapshot);

  // How often clipboard managers taking a copy over while it is put back are followed.
  static constexpr int maximumTakeOvers = 3;
  // How often the user's content is put back over one source's copy: a copy that keeps coming back
  // past that (a source that is itself a manager owning every copy) is left to stand rather than
  // traded back and forth without end.
  static constexpr int maximumPutBacks = 8;
  // How long the text of a copy (a late copy's, a manager's serving it again) is waited for: the look
  // waits for it, and a text not read in time tells nothing (on a loaded machine 150 ms was missed).
  static constexpr Duration copiedTextRead = std::chrono::milliseconds(500);

  std::shared_ptr<SelectionPasteboard> pasteboard_;
  Executor& main_;
  Duration pollInterval_ = std::chrono::milliseconds(20);
  std::vector<Watched> sources_;
  SelectionClipboardSnapshot snapshot_;
  // The plain text of `snapshot_`, when it has one, and the types it lists.
  std::optional<std::string> usersText_;
  std::vector<std::string> usersTypes_;
  std::int64_t baseline_ = 0;
  std::optional<std::int64_t> seen_;
  bool paused_ = false;
  bool looking_ = false;
  bool running_ = false;
};

}  // namespace glossweave
