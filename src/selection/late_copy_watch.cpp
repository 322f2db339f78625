#include "selection/late_copy_watch.h"

#include <algorithm>

namespace glossweave {

LateCopyWatch::LateCopyWatch(std::shared_ptr<SelectionPasteboard> pasteboard, Executor& main)
    : pasteboard_(std::move(pasteboard)), main_(main) {}

bool LateCopyWatch::watchesProcess(std::int32_t process) const {
  return process > 0 && std::ranges::any_of(sources_, [process](const Watched& watched) {
           return watched.source.processIdentifier == process;
         });
}

bool LateCopyWatch::waitingOn(const SourceApplicationID& application) const {
  return std::ranges::any_of(sources_, [&application](const Watched& watched) {
    return watched.source.application == application && !watched.landed && watched.source.holdsKeystroke();
  });
}

bool LateCopyWatch::expectsCopy() const {
  const MonotonicTime now = main_.monotonicNow();
  return std::ranges::any_of(sources_, [now](const Watched& watched) {
    return !watched.landed && (now < watched.graceEnd || watched.source.holdsKeystroke());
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
    if (handover.snapshot) snapshot_ = std::move(*handover.snapshot);
  }
  if (handover.source) {
    const MonotonicTime deadline = main_.monotonicNow() + handover.source->grace;
    pollInterval_ = handover.source->pollInterval;
    sources_.push_back(Watched{std::move(*handover.source), deadline, deadline});
  }
  startIfNeeded();
}

void LateCopyWatch::end() {
  std::vector<Watched> ended = std::move(sources_);
  sources_.clear();
  seen_.reset();
  snapshot_ = {};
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
  // The owner process cannot tell our late copy from the user's own copy in the source: a source
  // is no longer watched from the user's first key or button press there. A source stopped or busy
  // with our keystroke queued copies whenever it gets to it: its grace runs from then.
  std::erase_if(sources_, [](Watched& watched) {
    if (!watched.source.userActed()) return false;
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
    const auto writer = owner ? std::ranges::find_if(sources_,
                                                     [&](const Watched& watched) {
                                                       return watched.source.processIdentifier == *owner;
                                                     })
                              : sources_.end();
    if (!owner) {
      // A clipboard its last writer emptied by exiting (a source taking its late copy along)
      // holds nobody's content: the user's goes back, as a restore does after a dead owner.
      if (!co_await putBack(*pasteboard_, snapshot_, count - 1)) {
        end();
        co_return;
      }
      baseline_ = pasteboard_->changeCount();
      seen_.reset();
    } else if (writer == sources_.end()) {
      // Anyone else's write stands and is the user's content from now on: a watched source's copy
      // landing later puts it back. What cannot be saved ends the watch, since what it holds is no
      // longer the user's content.
      if (!co_await adopt(count)) {
        end();
        co_return;
      }
    } else if (now || seen_ == count || time >= writer->deadline) {
      if (!co_await putBack(*pasteboard_, snapshot_, count)) {
        end();
        co_return;
      }
      // A second keystroke may still bring a second copy: the source stays watched for its grace.
      writer->landed = true;
      writer->deadline = std::max(writer->deadline, time + writer->source.grace);
      baseline_ = pasteboard_->changeCount();
      seen_.reset();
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
  snapshot_ = std::move(fresh);
  baseline_ = count;
  seen_.reset();
  co_return true;
}

}  // namespace glossweave
