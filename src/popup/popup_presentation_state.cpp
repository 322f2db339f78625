/*
 * Steps a popup from being requested to being presented. show() and hide() apply in any phase,
 * while the two window reports act only in the phase that waits for them. None of these methods
 * enters awaitingDisplay: phase must be set to it before windowDisplayed() has an effect.
 */
#include "popup/popup_presentation_state.h"

#include <array>
#include <utility>

namespace glossweave {

namespace {
// Serves both directions of the name lookup; a phase without a row here would get an empty name.
constexpr std::array<std::pair<PopupPresentationState::Phase, std::string_view>, 5> kPhaseNames{{
    {PopupPresentationState::Phase::hidden, "hidden"},
    {PopupPresentationState::Phase::awaitingHandoff, "awaitingHandoff"},
    {PopupPresentationState::Phase::awaitingDisplay, "awaitingDisplay"},
    {PopupPresentationState::Phase::awaitingKey, "awaitingKey"},
    {PopupPresentationState::Phase::presented, "presented"},
}};
}  // namespace

PopupPresentationState::DisplayAnswer PopupPresentationState::windowDisplayed(bool isKey) {
  if (phase != Phase::awaitingDisplay) return {};
  const bool invocation = mode == PopupDisplayMode::invocation;
  // An inactive invocation is acknowledged now, but its focus comes later through
  // windowActivated().
  phase = (!invocation || isKey) ? Phase::presented : Phase::awaitingKey;
  return {true, invocation && isKey};
}

bool PopupPresentationState::windowActivated() {
  if (phase != Phase::awaitingKey) return false;
  phase = Phase::presented;
  return true;
}

void PopupPresentationState::show(PopupDisplayMode newMode) {
  // hide() counts up too, so a number kept from before either call no longer matches.
  ++generation;
  mode = newMode;
  phase = Phase::awaitingHandoff;
}

void PopupPresentationState::hide() {
  ++generation;
  phase = Phase::hidden;
}

std::string_view rawValue(PopupPresentationState::Phase phase) {
  for (const auto& [value, name] : kPhaseNames)
    if (value == phase) return name;
  return {};
}

std::optional<PopupPresentationState::Phase> popupPhase(std::string_view raw) {
  for (const auto& [value, name] : kPhaseNames)
    if (name == raw) return value;
  return std::nullopt;
}

}  // namespace glossweave
