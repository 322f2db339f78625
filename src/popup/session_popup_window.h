#pragma once

// The popup window bound to the translation session: the panel hosting `TranslationPopupHost`, the
// window controller that carries out the session's popup effects under the ticket protocol, and the
// controller's and panel's reports routed back into the session. The application shell makes one on
// the first show effect and hands it every effect from `AppSessionStore::onPopupEffect`.

#include <functional>
#include <optional>
#include <string_view>

#include "popup/popup_window_controller.h"
#include "popup/translator_panel.h"
#include "selection/application_identity.h"
#include "session/app_actions.h"
#include "session/popup_values.h"
#include "widgets/desktop_settings.h"

namespace glossweave {

class AppSessionStore;
class Executor;
class TranslationPopupHost;

class SessionPopupWindow {
 public:
  struct Options {
    // The actions of the connection prompt and the usage link.
    ConnectionActions connection;
    // The frontmost application now, asked when a presentation is about to be displayed.
    std::function<ApplicationActivitySnapshot()> activity;
    // Where the popup hangs when the effect came without an anchor (the status item's).
    std::function<std::optional<PopupAnchor>()> statusAnchor;
    bool reducedMotion = false;
    bool reducedTransparency = false;
    // When given, the two flags above are read from the desktop, and read again whenever it says its
    // settings may have changed.
    DesktopSettings desktop;
  };

  // The session must outlive the window.
  SessionPopupWindow(Executor& mainExecutor, AppSessionStore& session, Options options);
  ~SessionPopupWindow();
  SessionPopupWindow(const SessionPopupWindow&) = delete;
  SessionPopupWindow& operator=(const SessionPopupWindow&) = delete;

  // Carries out one effect of the session: show the ticket (hanging from `anchor`, else from the
  // status item), nothing, or hide.
  void apply(const PopupEffect& effect, const std::optional<PopupAnchor>& anchor);
  // The interface language changed: every text is looked up again and the direction follows it.
  void interfaceLanguageChanged();
  void setReducedMotion(bool reduced);
  // Reads reduced motion and reduced transparency from the desktop again.
  void desktopChanged();

  TranslatorPanel& panel() { return panel_; }
  TranslationPopupHost& host() { return *host_; }
  PopupWindowController<PopupPresentationTicket>& controller() { return controller_; }

 private:
  // The conversation of the ticket presented now; none for a notice or without a ticket.
  std::optional<Uuid> currentConversation() const;

  AppSessionStore& session_;
  Options options_;
  TranslatorPanel panel_;
  TranslationPopupHost* host_;
  PopupWindowController<PopupPresentationTicket> controller_;
  std::unique_ptr<QObject> desktopWatcher_;
};

}  // namespace glossweave
