#pragma once

// The delegate's window ports over the Qt windows of the popup library.
//
// SessionPopupPresenter puts the popup library's SessionPopupWindow (the panel hosting the session's
// notice or conversation) behind the delegate's PopupPresenter port.

#include <cstdint>
#include <memory>

#include "app/app_ports.h"
#include "app/qt_bridges.h"
#include "popup/session_popup_window.h"
#include "session/app_session_store.h"

namespace glossweave {

class QtStatusItem final : public StatusItemPort {
 public:
  QtStatusItem(Executor& main, StatusItemCallbacks callbacks, std::function<void(bool)> onMenuTracking);
  SelectionAvailability availability() const override { return bridge_->availability(); }
  void setAvailability(SelectionAvailability availability) override {
    bridge_->setAvailability(availability);
  }
  std::optional<PopupAnchor> popupAnchor() const override;
  void refreshLocalizedPresentation() override { bridge_->refreshLocalizedPresentation(); }
  // A tray icon has no window of its own on X11 that this program receives presses in.
  std::optional<std::int64_t> buttonWindowNumber() const override { return std::nullopt; }
  bool isShown() const override { return bridge_->isShown(); }
  bool isUnderPointer() const override { return bridge_->isUnderPointer(); }

 private:
  StatusItemCallbacks callbacks_;
  std::unique_ptr<StatusItemBridge> bridge_;
};

// The popup window bound to the session. The window routes its own reports (dismiss, focus, discard,
// visibility, the panel's keys) into the session and decides itself whether a ticket is still current
// (the session's acceptsPresentation over the activity snapshot), so the delegate's PopupCallbacks are
// not needed by it; the delegate's anchor source is asked once, when the show effect arrives.
class SessionPopupPresenter final : public PopupPresenter {
 public:
  SessionPopupPresenter(Executor& main, AppSessionStore& session, SessionPopupWindow::Options options);
  void show(const PopupPresentationTicket& ticket, AnchorSource anchor, CurrentTest isCurrent) override;
  void hide(const char* reason) override;
  std::optional<std::int64_t> windowNumber() const override;
  bool isUnderPointer() const override;
  void refreshLocalizedPresentation() override { window_.interfaceLanguageChanged(); }
  SessionPopupWindow& window() { return window_; }

 private:
  SessionPopupWindow window_;
  const TranslatorPanel* panel_;
};

}  // namespace glossweave
