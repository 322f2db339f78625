#include "selection/late_copy_watch.h"

#include <algorithm>

#include "core/translation/translation_policy.h"

namespace glossweave {

LateCopyWatch::LateCopyWatch(std::shared_ptr<SelectionPasteboard> pasteboard, Executor& main)
    : pasteboard_(std::move(pasteboard)), main_(main) {}

bool LateCopyWatch::watchesProcess(std::int32_t process) const {
  return process > 0 && std::ranges::any_of(sources_, [process](const Watched& watched) {
           return watched.source.processIdentifier == process;
         });
}

WriteEvidence LateCopyWatch::evidenceFor(const Watched& watched) const {
  return WriteEvidence{watched.source.processIdentifier,
                       baseline_,
                       watched.source.pressedIn,
                       watched.source.copied,
                       usersText_,
                       usersTypes_};
}

Task<bool> LateCopyWatch::carriesLateCopy(std::int32_t owner, std::int64_t count) {
  // The watch's own question, what it carries included: a manager's late claim of an earlier
  // source's copy is that copy, not the user's new content.
  bool again = false;
  try {
    auto writer = co_await writerOf(owner, count, again);
    co_return writer != sources_.end();
  } catch (const WrittenAgain&) {
    co_return false;  // the capture looks at the newer write
  }
}

Task<std::vector<LateCopyWatch::Watched>::iterator> LateCopyWatch::writerOf(std::int32_t owner,
                                                                            std::int64_t count, bool& again) {
  again = false;
  auto writer = std::ranges::find_if(sources_, [&](const Watched& watched) {
    return watched.source.processIdentifier == owner ||
           pasteboard_->originOf(count, evidenceFor(watched)) == WriteOrigin::source;
  });
  if (writer != sources_.end()) co_return writer;
  // A clipboard manager claiming late serves the copy again, long after its read: only what it
  // carries tells, where the capture read the source's copy (and the user did not press in it). Its
  // types are read too where the copied text is the user's text as well.
  const bool contentTells = std::ranges::any_of(sources_, [&](const Watched& watched) {
    return watched.source.copied && !pasteboard_->userCopiesIn(evidenceFor(watched), owner);
  });
  if (!contentTells) co_return writer;
  const bool textsAlike = usersText_ && std::ranges::any_of(sources_, [&](const Watched& watched) {
                            return watched.source.copied == usersText_;
                          });
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> types;
  try {
    const MonotonicTime deadline = main_.monotonicNow() + copiedTextRead;
    text = co_await pasteboard_->readTextBefore(count, deadline, TranslationPolicy::kMaximumSourceBytes);
    if (text && textsAlike) types = co_await pasteboard_->readTypesBefore(count, deadline);
  } catch (...) {
    // Written again meanwhile (a manager owning the copy once more): the newer write is looked at.
    if (pasteboard_->changeCount() != count) throw WrittenAgain{};
    co_return sources_.end();
  }
  if (!text) co_return sources_.end();
  if (pasteboard_->changeCount() != count) throw WrittenAgain{};
  const WriteContent content{*text, types ? &*types : nullptr};
  // Where the write's text is the user's text too, only its types told it from the user's content: a
  // manager that serves everything as text alone then also takes over what was put back, and looks
  // the same. Such a write is put back over once per source; the next is the user's content.
  const bool textAlone = text == usersText_;
  writer = std::ranges::find_if(sources_, [&](const Watched& watched) {
    return watched.source.copied && !pasteboard_->userCopiesIn(evidenceFor(watched), owner) &&
           !(textAlone && watched.putBackOverTheUsersText) &&
           pasteboard_->originOf(count, evidenceFor(watched), content) == WriteOrigin::source;
  });
  if (writer != sources_.end() && textAlone) writer->putBackOverTheUsersText = true;
  again = writer != sources_.end();
  co_return writer;
}

Task<bool> LateCopyWatch::putBackOver(std::int64_t count, WriteEvidence evidence) {
  std::int64_t replacing = count;
  for (int attempt = 0;; ++attempt) {
    if (co_await putBack(*pasteboard_, snapshot_, replacing)) co_return true;
    // A clipboard manager took the copy over while it was put back (it carries the source's copy,
    // or what the generation being replaced carried, which may have been known only by its text):
    // that write is the same copy.
    const std::int64_t now = pasteboard_->changeCount();
    const std::optional<PasteboardWrite> write = pasteboard_->writeOf(now);
    WriteEvidence sinceReplaced = evidence;
    sinceReplaced.since = replacing;
    const bool sameCopy = pasteboard_->originOf(now, evidence) == WriteOrigin::source ||
                          pasteboard_->originOf(now, sinceReplaced) == WriteOrigin::usersContent;
    if (attempt >= maximumTakeOvers || now == replacing || !write || write->process == evidence.source ||
        !sameCopy)
      co_return false;
    replacing = now;
  }
}

int LateCopyWatch::writesBy(std::int32_t process, std::int64_t from, std::int64_t to) const {
  int writes = 0;
  for (std::int64_t generation = from + 1; generation <= to; ++generation) {
    const std::optional<PasteboardWrite> write = pasteboard_->writeOf(generation);
    if (write && !write->own && write->process == process) ++writes;
  }
  return writes;
}

bool LateCopyWatch::waitingOn(const SourceApplicationID& application) const {
  return std::ranges::any_of(sources_, [&application](const Watched& watched) {
    return watched.source.application == application && !watched.landed && watched.source.holdsKeystroke();
  });
}

bool LateCopyWatch::expectsCopy() const {
  const MonotonicTime now = main_.monotonicNow();
  // What a quit waits for (within its own bound). A copy not landed yet: within the grace, and for as
  // long as the source is still waited for, whatever it answered to a ping (toolkits answer one before
  // the key queued ahead of it: a browser's page or a Qt editor busy copying answered at once, and
  // its copy landed after the program was gone). A copy put back whose text is known: for the grace
  // after it landed, a clipboard manager may still serve it again, and once the program is gone
  // nothing would undo that.
  return std::ranges::any_of(sources_, [now](const Watched& watched) {
    if (watched.landed)
      return watched.source.copied.has_value() && now < watched.landedAt + watched.source.grace;
    return now < watched.graceEnd || watched.source.waiting();
  });
}

Task<void> LateCopyWatch::pause() {
  paused_ = true;
  // A look under way ends first: its write back must not cross the capture's snapshot.
  while (looking_) co_await sleepFor(pollInterval_);
  if (sources_.empty()) co_return;
  looking_ = true;
  co_await look(true);
  looking_ = false;
}

void LateCopyWatch::handOver(Handover handover) {
  paused_ = false;
  using Clipboard = Handover::Clipboard;
  if (handover.clipboard == Clipboard::unknown) {
    end();
  } else if (handover.clipboard == Clipboard::users) {
    baseline_ = handover.userGeneration;
    seen_.reset();
    if (handover.snapshot) keep(std::move(*handover.snapshot));
  }
  if (handover.source) {
    const MonotonicTime deadline = main_.monotonicNow() + handover.source->grace;
    pollInterval_ = handover.source->pollInterval;
    // Presses since its capture began count until a look sees the clipboard unchanged.
    Watched& watched = sources_.emplace_back(Watched{std::move(*handover.source), deadline, deadline});
    // A capture that read the copy and put the user's content back expects no further copy: only a
    // manager serving it again is looked out for.
    watched.landed = watched.source.copiesExpected <= 0;
    watched.landedAt = main_.monotonicNow();
  }
  startIfNeeded();
}

void LateCopyWatch::end() {
  std::vector<Watched> ended = std::move(sources_);
  sources_.clear();
  seen_.reset();
  keep({});
  for (Watched& watched : ended) watched.source.finished();
}

void LateCopyWatch::startIfNeeded() {
  if (running_ || sources_.empty()) return;
  running_ = true;
  (void)spawn(main_, run(shared_from_this()));
}

// The watch is kept alive by the parameter, held in the frame while it runs.
Task<void> LateCopyWatch::run(std::shared_ptr<LateCopyWatch> /*self*/) {
  for (;;) {
    if (!paused_ && !looking_) {
      looking_ = true;
      co_await look(false);
      looking_ = false;
    }
    if (sources_.empty()) break;
    try {
      co_await sleepFor(pollInterval_);
    } catch (...) {
      end();
      break;
    }
  }
  running_ = false;
}

Task<void> LateCopyWatch::look(bool now) {
  const MonotonicTime time = main_.monotonicNow();
  // The owner process cannot tell our late copy from the user's own copy in the source. A copy key
  // typed there makes its copy from then on the user's (a busy toolkit may make one copy of both
  // keystrokes): it stands, and the source is no longer watched. Otherwise a source handles its
  // input in order, so a key or click there while it shows that it still holds
  // our keystroke (people type and click into a window that does not respond) comes after ours: its
  // first copy is still ours, a later one may be the user's. Otherwise (its copy landed, or it
  // handled our keystroke) the source is no longer watched from the user's first key or button
  // press there. A source stopped or busy with our keystroke queued copies whenever it gets to it:
  // its grace runs from then.
  std::erase_if(sources_, [](Watched& watched) {
    if (!watched.source.userActed()) return false;
    if (!watched.source.userCopied() && !watched.landed &&
        (watched.touched || watched.source.holdsKeystroke())) {
      watched.touched = true;
      return false;
    }
    watched.source.finished();
    return true;
  });
  for (Watched& watched : sources_)
    if (!watched.landed && watched.source.waiting())
      watched.deadline = std::max(watched.deadline, time + watched.source.grace);
  if (sources_.empty()) {
    end();
    co_return;
  }

  const std::int64_t count = pasteboard_->changeCount();
  if (count != baseline_) {
    const std::optional<std::int32_t> owner = pasteboard_->ownerProcessIdentifier();
    bool again = false;
    auto writer = sources_.end();
    try {
      if (owner) writer = co_await writerOf(*owner, count, again);
    } catch (const WrittenAgain&) {
      co_return;  // the next look takes the newer write
    }
    if (!owner) {
      // A clipboard its last writer emptied by exiting (a source taking its late copy along)
      // holds nobody's content: the user's goes back, as a restore does after a dead owner. The
      // write and the exit may fall between two looks, the exit not yet counted when the owner was
      // asked: the generation seen then is replaced (the restore also accepts it once its owner's
      // exit is counted).
      const std::int64_t emptied = pasteboard_->ownerVanishedAfter(count - 1) ? count - 1 : count;
      if (!co_await putBack(*pasteboard_, snapshot_, emptied)) {
        end();
        co_return;
      }
      baseline_ = pasteboard_->changeCount();
      seen_.reset();
    } else if (writer == sources_.end()) {
      // Anyone else's write stands and is the user's content from now on: a watched source's copy
      // landing later puts it back. What cannot be saved ends the watch, since what it holds is no
      // longer the user's content; what was written again meanwhile is looked at next.
      if (!co_await adopt(count)) {
        if (pasteboard_->changeCount() != count) co_return;
        end();
        co_return;
      }
    } else if (writer->touched && writesBy(writer->source.processIdentifier, baseline_, count) > 1) {
      // Touched before its copy landed, it copied more than once: the first was ours, the newer is
      // the user's own, which stands.
      writer->source.finished();
      sources_.erase(writer);
      if (!co_await adopt(count)) {
        end();
        co_return;
      }
    } else if (writer->putBacks >= maximumPutBacks) {
      // Put back that often, the copy keeps coming back (a source that is itself a manager owning
      // every copy, or two programs trading the clipboard): nothing may trade it without end, so
      // the watch leaves it to stand.
      writer->source.finished();
      sources_.erase(writer);
      baseline_ = count;
      seen_.reset();
    } else if (now || again || seen_ == count || time >= writer->deadline) {
      // The source's copy (its text read first where the capture did not read it, so that a
      // manager serving it again later is known), put back over managers taking it over meanwhile.
      // A copy served again was put back before: only the copy itself counts, and a manager that
      // serves it once more is looked out for the grace again (one that handles its changes one at a
      // time serves its own earlier claims again after each put-back).
      const bool fresh = !again;
      const std::size_t at = static_cast<std::size_t>(writer - sources_.begin());
      if (fresh && !writer->source.copied) {
        try {
          writer->source.copied = co_await pasteboard_->readTextBefore(
              count, time + copiedTextRead, TranslationPolicy::kMaximumSourceBytes);
        } catch (...) {
        }
      }
      if (!co_await putBackOver(count, evidenceFor(sources_[at]))) {
        end();
        co_return;
      }
      baseline_ = pasteboard_->changeCount();
      seen_.reset();
      writer = sources_.begin() + static_cast<std::ptrdiff_t>(at);
      ++writer->putBacks;
      if (again) {
        writer->deadline = std::max(writer->deadline, time + writer->source.grace);
        writer->landedAt = time;
      }
      if (writer->touched) {
        // Its first copy, ours, is undone; what it copies from now on is the user's.
        writer->source.finished();
        sources_.erase(writer);
      } else if (fresh) {
        // Each request of the capture's may bring a copy: until the last has come, the source is
        // waited for as before; then a further one may still come, within its grace.
        writer->landed = ++writer->copies >= writer->source.copiesExpected;
        writer->landedAt = time;
        writer->deadline = std::max(writer->deadline, time + writer->source.grace);
      }
    } else {
      // Written once: put back once it holds, so that a source writing twice is undone once.
      seen_ = count;
    }
  } else {
    seen_.reset();
  }

  std::erase_if(sources_, [time](Watched& watched) {
    if (time < watched.deadline) return false;
    watched.source.finished();
    return true;
  });
  if (sources_.empty()) end();
}

Task<bool> LateCopyWatch::adopt(std::int64_t count) {
  SelectionClipboardSnapshot fresh;
  try {
    fresh = co_await pasteboard_->readSnapshot();
  } catch (...) {
    co_return false;
  }
  // A further write between the change seen and the snapshot may be a watched source's.
  if (fresh.changeCount != count) co_return false;
  keep(std::move(fresh));
  baseline_ = count;
  seen_.reset();
  co_return true;
}

void LateCopyWatch::keep(SelectionClipboardSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  usersText_.reset();
  usersTypes_.clear();
  for (const auto& item : snapshot_.items)
    for (const auto& representation : item) {
      usersTypes_.push_back(representation.type);
      if (representation.type == Pasteboard::plainTextType && !usersText_) usersText_ = representation.data;
    }
}

}  // namespace glossweave
