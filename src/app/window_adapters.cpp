/*
 * Connects the app delegate to the Qt tray icon and popup window. Tray events come up from the
 * bridge through forwarders that skip unset callbacks and turn the bridge's rectangles into a
 * PopupAnchor. Popup requests go the other way, as show and hide effects applied to the window,
 * which asks the delegate for activity and tray position when it needs them.
 */
#include "app/window_adapters.h"

#include <QCursor>

#include "app/app_delegate.h"

namespace glossweave {

// The forwarders capture this and read callbacks_ when an event arrives, so the object must stay
// at its address while the bridge can call them.
QtStatusItem::QtStatusItem(Executor& main, StatusItemCallbacks callbacks,
                           std::function<void(bool)> onMenuTracking)
    : callbacks_(std::move(callbacks)) {
  auto anchor = [](const AnchorRects& rects) { return PopupAnchor{rects.buttonFrame, rects.visibleFrame}; };
  StatusItemBridge::Callbacks forwarded;
  forwarded.onReadSelection = [this, anchor](const AnchorRects& rects) {
    if (callbacks_.onReadSelection) callbacks_.onReadSelection(anchor(rects));
  };
  forwarded.onMenuOpening = [this] {
    if (callbacks_.onMenuOpening) callbacks_.onMenuOpening();
  };
  forwarded.onMenuTracking = std::move(onMenuTracking);
  forwarded.onReopen = [this, anchor](const AnchorRects& rects) {
    if (callbacks_.onReopen) callbacks_.onReopen(anchor(rects));
  };
  forwarded.onSettings = [this] {
    if (callbacks_.onSettings) callbacks_.onSettings();
  };
  forwarded.onUpdate = [this] {
    if (callbacks_.onUpdate) callbacks_.onUpdate();
  };
  forwarded.onQuit = [this] {
    if (callbacks_.onQuit) callbacks_.onQuit();
  };
  bridge_ = StatusItemBridge::create(main, std::move(forwarded));
}

std::optional<PopupAnchor> QtStatusItem::popupAnchor() const {
  if (auto rects = bridge_->popupAnchor()) return PopupAnchor{rects->buttonFrame, rects->visibleFrame};
  return std::nullopt;
}

namespace {

// Replaces whatever activity and statusAnchor the caller set. Both query the delegate at call
// time, and a delegate without a status item yields no anchor.
SessionPopupWindow::Options withDelegate(AppDelegate& delegate, SessionPopupWindow::Options options) {
  options.activity = [&delegate] { return delegate.activitySnapshot(); };
  options.statusAnchor = [&delegate]() -> std::optional<PopupAnchor> {
    return delegate.statusItem() ? delegate.statusItem()->popupAnchor() : std::nullopt;
  };
  return options;
}

}  // namespace

SessionPopupPresenter::SessionPopupPresenter(Executor& main, AppDelegate& delegate,
                                             SessionPopupWindow::Options options)
    : window_(main, delegate.session(), withDelegate(delegate, std::move(options))),
      panel_(&window_.panel()) {}

void SessionPopupPresenter::show(const PopupPresentationTicket& ticket,
                                 const std::optional<PopupAnchor>& anchor) {
  window_.apply(PopupEffect::show(ticket), anchor);
}

void SessionPopupPresenter::hide(const char*) {
  window_.apply(PopupEffect::hide(), std::nullopt);
}

std::optional<std::int64_t> SessionPopupPresenter::windowNumber() const {
  // Qt creates the native window on this call if there is none yet.
  return static_cast<std::int64_t>(panel_->winId());
}

bool SessionPopupPresenter::isUnderPointer() const {
  // A hidden window keeps its geometry, so visibility has to be tested as well.
  return panel_->isVisible() && panel_->geometry().contains(QCursor::pos());
}

}  // namespace glossweave
