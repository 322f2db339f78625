#pragma once

// The delegate's window ports over the Qt windows of the popup library.
//
// SessionPopupPresenter puts the popup library's SessionPopupWindow (the panel hosting the session's
// notice or conversation) behind the delegate's PopupPresenter port: the program's one popup route.

#include <cstdint>
#include <memory>

#include "app/app_ports.h"
#include "app/qt_bridges.h"
#include "popup/session_popup_window.h"

namespace glossweave {

class AppDelegate;

class QtStatusItem final : public StatusItemPort {
 public:
  QtStatusItem(Executor& main, StatusItemCallbacks callbacks, std::function<void(bool)> onMenuTracking);
  SelectionAvailability availability() const override { return bridge_->availability(); }
  void setAvailability(SelectionAvailability availability) override {
    bridge_->setAvailability(availability);
  }
  std::optional<PopupAnchor> popupAnchor() const override;
  void refreshLocalizedPresentation() override { bridge_->refreshLocalizedPresentation(); }
  void setUpdateEntry(const UpdateMenuEntry& entry) override {
    bridge_->setUpdateEntry(entry.visible, entry.enabled, entry.title);
  }
  // A tray icon has no window of its own on X11 that this program receives presses in.
  std::optional<std::int64_t> buttonWindowNumber() const override { return std::nullopt; }
  bool isShown() const override { return bridge_->isShown(); }
  bool isUnderPointer() const override { return bridge_->isUnderPointer(); }

 private:
  StatusItemCallbacks callbacks_;
  std::unique_ptr<StatusItemBridge> bridge_;
};

// The popup window bound to the delegate's session. The window routes its own reports (dismiss, focus,
// discard, visibility, the panel's keys) into the session and decides itself whether a ticket is still
// current when it is about to be displayed (the session's acceptsPresentation over the delegate's
// activity snapshot); a ticket shown without an anchor hangs from the tray icon as it is then.
class SessionPopupPresenter final : public PopupPresenter {
 public:
  // `options` gives the connection prompt's actions and the desktop's settings; the frontmost
  // application and the tray icon's anchor are the delegate's. The delegate must outlive the presenter
  // (it owns it).
  SessionPopupPresenter(Executor& main, AppDelegate& delegate, SessionPopupWindow::Options options);
  void show(const PopupPresentationTicket& ticket, const std::optional<PopupAnchor>& anchor) override;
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
