#pragma once

// One selection capture at a time: the ticket that identifies the capture in flight, and the rules
// that decide whether its result, its reading notice or the notice's presentation may still act for
// the frontmost application.

#include <cstdint>
#include <optional>

#include "base/observable.h"
#include "connections/selection_connection_intent.h"
#include "selection/application_identity.h"

namespace glossweave {

// One capture: everything its result must still match.
struct SelectionCaptureTicket {
  // The capture state's generation right after the cancel() that preceded the issue; unique.
  std::uint64_t generation = 0;
  SelectionConnectionIntent intent;
  SourceApplicationID source;
  // The frontmost application and its revision at the click.
  ApplicationActivitySnapshot activity;
  // Whether the reader may bring the source to the front, and whether the capture survives the user
  // switching to another application.
  bool allowsSourceActivation = false;

  friend bool operator==(const SelectionCaptureTicket&, const SelectionCaptureTicket&) = default;
};

// Main executor only.
class SelectionCaptureState : public Observable {
 public:
  std::uint64_t generation() const { return generation_; }
  const std::optional<SelectionCaptureTicket>& current() const { return current_; }
  const std::optional<ApplicationActivitySnapshot>& menuHandoffActivity() const {
    return menuHandoffActivity_;
  }

  // Makes `ticket` the capture in flight (the caller has just cancelled and took the new generation).
  void setCurrent(SelectionCaptureTicket ticket);

  // A new generation (wrapping); no capture and no admitted hand-off activity.
  void cancel();
  // Whether a result, reading notice or notice presentation of `ticket` may still act while
  // `activity` is frontmost.
  bool accepts(const SelectionCaptureTicket& ticket, const ApplicationActivitySnapshot& activity) const;
  // The user reached the menu bar in `activity` while `ticket` runs: keep it acceptable there.
  void admitMenuHandoff(const ApplicationActivitySnapshot& activity, const SelectionCaptureTicket& ticket);
  // Whether a change of `connectionID` must cancel the running capture. A capture made before the
  // connection had an identity survives the connection becoming established.
  bool isAffected(const ConnectionID& connectionID, bool preservingFreshInput) const;

 private:
  std::uint64_t generation_ = 0;
  std::optional<SelectionCaptureTicket> current_;
  std::optional<ApplicationActivitySnapshot> menuHandoffActivity_;
};

}  // namespace glossweave
