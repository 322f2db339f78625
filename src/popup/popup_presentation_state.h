#pragma once

// When a presented popup ticket has been displayed, and when an invocation has keyboard focus.

#include <cstdint>
#include <optional>
#include <string_view>

#include "session/popup_values.h"

namespace glossweave {

struct PopupPresentationState {
  enum class Phase { hidden, awaitingHandoff, awaitingDisplay, awaitingKey, presented };

  struct DisplayAnswer {
    bool acknowledge = false;
    bool focus = false;
    friend bool operator==(const DisplayAnswer&, const DisplayAnswer&) = default;
  };

  Phase phase = Phase::hidden;
  std::uint64_t generation = 0;
  PopupDisplayMode mode = PopupDisplayMode::invocation;

  // The panel was displayed; `isKey` tells whether it is the active window. Leaves awaitingDisplay
  // for presented (or awaitingKey for an invocation that is not yet active); focus is true exactly
  // when an invocation is displayed active.
  DisplayAnswer windowDisplayed(bool isKey);
  // The panel became active: true (focus) when it was waiting for that.
  bool windowActivated();

  // The controller's own transitions.
  void show(PopupDisplayMode newMode);
  void hide();
};

std::string_view rawValue(PopupPresentationState::Phase phase);
// The phase with that raw value ("hidden", "awaitingHandoff", ...); nothing for any other text.
std::optional<PopupPresentationState::Phase> popupPhase(std::string_view raw);

}  // namespace glossweave
