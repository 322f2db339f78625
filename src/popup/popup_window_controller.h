#pragma once

// Turns the session's popup effects into window operations under a ticket protocol. Every
// presentation carries a ticket; the panel is placed and shown one main-thread turn later, and only if
// the session still accepts the ticket then; the controller reports which ticket is visible, which was
// dropped before being displayed, when an invocation has keyboard focus (at most once per
// presentation) and when the user asks to close the popup. Content size changes are coalesced into one
// measurement per turn and the panel's frame is set only when it changes.
//
// `Ticket` is the session's presentation ticket: a value with `mode` (a PopupDisplayMode) and
// `content` (compared with ==), itself comparable with ==.

#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/executor.h"
#include "base/weak_guard.h"
#include "popup/popup_placement.h"
#include "popup/popup_presentation_state.h"

namespace glossweave {

// The popup window as the controller drives it.
class PopupPanelPort {
 public:
  virtual ~PopupPanelPort() = default;
  virtual bool isVisible() const = 0;
  // The panel is the active window.
  virtual bool isKey() const = 0;
  // Actually visible on the current workspace (not covered, minimised or on another desktop).
  virtual bool isExposed() const = 0;
  virtual Rect frame() const = 0;
  // The visible frame of the screen the panel is on; nothing when it is on none.
  virtual std::optional<Rect> screenVisibleFrame() const = 0;
  virtual void setFrame(const Rect& frame) = 0;
  virtual void orderOut() = 0;
  // Shows the panel above other windows without activating it.
  virtual void orderFront() = 0;
  // Asks the window manager to make it the active window (it may do so later).
  virtual void makeKey() = 0;
  virtual void setAcceptsKeyboardFocus(bool accepts) = 0;
};

template <typename Ticket>
class PopupWindowController {
 public:
  static constexpr double kDefaultHeight = 44;

  struct Callbacks {
    std::function<void(const Ticket&)> onDismiss;
    std::function<void(const Ticket&)> onFocus;
    std::function<void(const Ticket&)> onDiscard;
    std::function<void(const Ticket&, bool)> onVisibilityChanged;
  };
  using AnchorSource = std::function<std::optional<PopupAnchor>()>;
  using CurrentTest = std::function<bool()>;

  // `measureHeight` gives the content's wanted height at the panel's width; anything not finite and
  // positive counts as 44.
  PopupWindowController(Executor& mainExecutor, PopupPanelPort& panel, Callbacks callbacks,
                        std::function<double()> measureHeight)
      : executor_(mainExecutor),
        panel_(panel),
        callbacks_(std::move(callbacks)),
        measureHeight_(std::move(measureHeight)) {}

  PopupWindowController(const PopupWindowController&) = delete;
  PopupWindowController& operator=(const PopupWindowController&) = delete;

  const PopupPresentationState& presentation() const { return presentation_; }
  const std::optional<Ticket>& currentTicket() const { return currentTicket_; }
  const std::optional<PopupPlacement>& placement() const { return placement_; }
  bool reportedVisible() const { return reportedVisible_; }

  void show(Ticket ticket, AnchorSource anchor, CurrentTest isCurrent) {
    if (currentTicket_ && reportedVisible_) notifyVisibility(*currentTicket_, false);
    reportedVisible_ = false;
    // A repeated invocation of what is already shown stays on screen.
    const bool keepsOnScreen = ticket.mode == PopupDisplayMode::invocation && currentTicket_ &&
                               currentTicket_->content == ticket.content;
    if (!keepsOnScreen) panel_.orderOut();
    presentation_.show(ticket.mode);
    currentTicket_ = ticket;
    isCurrent_ = isCurrent;
    panel_.setAcceptsKeyboardFocus(ticket.mode != PopupDisplayMode::selectionRead);
    const std::uint64_t generation = presentation_.generation;
    executor_.post(
        guard_.wrap([this, generation, ticket = std::move(ticket), anchor = std::move(anchor),
                     isCurrent = std::move(isCurrent)] { handOff(generation, ticket, anchor, isCurrent); }));
  }

  void hide(std::string_view /*reason*/) {
    if (currentTicket_) notifyVisibility(*currentTicket_, false);
    reportedVisible_ = false;
    presentation_.hide();
    currentTicket_.reset();
    isCurrent_ = nullptr;
    placement_.reset();
    panel_.orderOut();
  }

  // The user asked the window to close: the session decides; the panel itself never closes.
  void windowShouldClose() {
    if (currentTicket_ && callbacks_.onDismiss) callbacks_.onDismiss(*currentTicket_);
  }
  void windowActivated() {
    reportVisibility();
    focusForInvocationIfReady();
  }
  void windowDidChangeExposure() {
    reportVisibility();
    focusForInvocationIfReady();
  }

  // The content's size changed; any number of calls in one turn cause one measurement.
  void scheduleMeasurement() {
    if (measurementScheduled_) return;
    measurementScheduled_ = true;
    executor_.post(guard_.wrap([this] {
      measurementScheduled_ = false;
      if (placement_) applyFrame(placement_->frame(measuredHeight()));
      reportVisibility();
    }));
  }

  // The content's wanted height, 44 when it reports none.
  double measuredHeight() const {
    const double height = measureHeight_ ? measureHeight_() : kDefaultHeight;
    return std::isfinite(height) && height > 0 ? height : kDefaultHeight;
  }

 private:
  void handOff(std::uint64_t generation, const Ticket& ticket, const AnchorSource& anchorSource,
               const CurrentTest& isCurrent) {
    if (presentation_.generation != generation ||
        presentation_.phase != PopupPresentationState::Phase::awaitingHandoff)
      return;
    presentation_.phase = PopupPresentationState::Phase::awaitingDisplay;
    const bool current = isCurrent && isCurrent();
    const std::optional<PopupAnchor> anchor = anchorSource ? anchorSource() : std::nullopt;
    if (!current || !anchor) {
      hide("stale or unanchored ticket");
      if (callbacks_.onDiscard) callbacks_.onDiscard(ticket);
      return;
    }
    // Hidden before it moves to another display.
    if (panel_.isVisible()) {
      const std::optional<Rect> screen = panel_.screenVisibleFrame();
      if (!screen || !sameRect(*screen, anchor->visibleFrame)) panel_.orderOut();
    }
    placement_ = PopupPlacement{*anchor};
    applyFrame(placement_->frame(measuredHeight()));
    panel_.orderFront();
    if (ticket.mode == PopupDisplayMode::invocation) {
      panel_.makeKey();
      focusForInvocationIfReady();
    }
    reportVisibility();
    scheduleMeasurement();
  }

  void applyFrame(const Rect& frame) {
    if (!sameRect(frame, panel_.frame())) panel_.setFrame(frame);
  }

  void notifyVisibility(const Ticket& ticket, bool visible) {
    if (callbacks_.onVisibilityChanged) callbacks_.onVisibilityChanged(ticket, visible);
  }

  void reportVisibility() {
    if (presentation_.phase == PopupPresentationState::Phase::awaitingHandoff || !currentTicket_ ||
        !isCurrent_ || !isCurrent_())
      return;
    const Ticket ticket = *currentTicket_;
    if (panel_.isVisible() && panel_.isExposed()) {
      if (!reportedVisible_) {
        reportedVisible_ = true;
        notifyVisibility(ticket, true);
        const auto answer = presentation_.windowDisplayed(panel_.isKey());
        if (answer.focus && callbacks_.onFocus) callbacks_.onFocus(ticket);
      }
    } else if (reportedVisible_) {
      reportedVisible_ = false;
      notifyVisibility(ticket, false);
    }
  }

  void focusForInvocationIfReady() {
    if (!reportedVisible_ || !panel_.isVisible() || !panel_.isKey() || !currentTicket_ ||
        currentTicket_->mode != PopupDisplayMode::invocation || !isCurrent_ || !isCurrent_())
      return;
    if (presentation_.windowActivated() && callbacks_.onFocus) callbacks_.onFocus(*currentTicket_);
  }

  Executor& executor_;
  PopupPanelPort& panel_;
  Callbacks callbacks_;
  std::function<double()> measureHeight_;
  bool reportedVisible_ = false;
  std::optional<Ticket> currentTicket_;
  CurrentTest isCurrent_;
  std::optional<PopupPlacement> placement_;
  PopupPresentationState presentation_;
  bool measurementScheduled_ = false;
  // Declared last: queued work dies with the controller.
  WeakGuard guard_;
};

}  // namespace glossweave
