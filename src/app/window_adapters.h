#pragma once

// The delegate's window ports over the Qt windows of the popup library.
//
// PanelPopupPresenter is the ONE ADAPTER standing for the popup host while the host is built on the
// popup side: it drives the popup window controller over the real panel and shows the displayed
// conversation's translation (or the notice's title) as plain text. At merge the host replaces it.

#include <cstdint>
#include <map>
#include <memory>

#include "app/app_ports.h"
#include "app/qt_bridges.h"
#include "base/observable.h"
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

class PanelPopupPresenter final : public PopupPresenter {
 public:
  PanelPopupPresenter(Executor& main, AppSessionStore& session, PopupCallbacks callbacks);
  void show(const PopupPresentationTicket& ticket, AnchorSource anchor, CurrentTest isCurrent) override;
  void hide(const char* reason) override;
  std::optional<std::int64_t> windowNumber() const override { return bridge_->windowNumber(); }
  bool isUnderPointer() const override { return bridge_->isUnderPointer(); }

 private:
  const PopupPresentationTicket* ticket(std::uint64_t token) const;
  void bind(const PopupPresentationTicket& ticket);
  void refreshText();

  AppSessionStore& session_;
  PopupCallbacks callbacks_;
  std::unique_ptr<PopupPanelBridge> bridge_;
  std::map<std::uint64_t, PopupPresentationTicket> tickets_;
  std::uint64_t nextToken_ = 1;
  std::optional<PopupPresentationTicket> shown_;
  Subscription storeSubscription_;
};

}  // namespace glossweave
