/*
 * Decides by comparing values whether a running capture may still act. `cancel` opens a new
 * generation, and `setCurrent` then stores a ticket made with it. `accepts` and `admitMenuHandoff`
 * compare the whole ticket with the stored one, so a late result of an earlier capture is turned
 * away.
 */
#include "session/selection_capture_state.h"

namespace glossweave {

void SelectionCaptureState::setCurrent(SelectionCaptureTicket ticket) {
  setProperty(current_, std::optional(std::move(ticket)));
}

void SelectionCaptureState::cancel() {
  Update update = beginUpdate();
  setPropertyAlways(generation_, generation_ + 1);  // unsigned: wraps to 0
  setProperty(current_, std::nullopt);
  setProperty(menuHandoffActivity_, std::nullopt);
}

bool SelectionCaptureState::accepts(const SelectionCaptureTicket& ticket,
                                    const ApplicationActivitySnapshot& activity) const {
  if (!current_ || !(*current_ == ticket)) return false;
  if (activity == ticket.activity) return true;
  if (menuHandoffActivity_ && *menuHandoffActivity_ == activity) return true;
  // An admitted hand-off opens the rules below even to a ticket that may not activate its source.
  if (!ticket.allowsSourceActivation && !menuHandoffActivity_) return false;
  switch (activity.application.kind()) {
    case ActiveApplication::Kind::glossweave:
      return true;
    case ActiveApplication::Kind::unknown:
      return false;
    case ActiveApplication::Kind::source:
      break;
  }
  const SourceApplicationID& source = *activity.application.sourceID();
  if (source == ticket.source) return true;
  // Example: text captured from A while B was in front at the click. A or B in front is accepted,
  // even at a newer revision; a third application is refused.
  return ticket.activity.application.isSource() && *ticket.activity.application.sourceID() == source;
}

void SelectionCaptureState::admitMenuHandoff(const ApplicationActivitySnapshot& activity,
                                             const SelectionCaptureTicket& ticket) {
  if (!current_ || !(*current_ == ticket)) return;
  setProperty(menuHandoffActivity_, std::optional(activity));
}

bool SelectionCaptureState::isAffected(const ConnectionID& connectionID, bool preservingFreshInput) const {
  if (!current_) return false;
  if (current_->intent.connectionID != connectionID) return false;
  if (preservingFreshInput) return current_->intent.epoch.has_value();
  return true;
}

}  // namespace glossweave
