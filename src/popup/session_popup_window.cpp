/*
 * Connects the session, the window controller and the panel. Effects from the session enter
 * through apply() and become show or hide calls on the controller, whose reports go back to the
 * session with their ticket. Panel events take two routes: window events go to the controller,
 * while submit and copy go straight to the session for the conversation of the current ticket.
 * Desktop settings and the interface language are passed on to the panel and the hosted content.
 */
#include "popup/session_popup_window.h"

#include "localization/l10n.h"
#include "popup/translation_popup_host.h"
#include "session/app_session_store.h"

namespace glossweave {

// The controller's callbacks are matched by position: dismiss, focus, discard, visibility. The
// first three share a signature, so swapping them would still compile. The panel is declared
// before the controller, which keeps a reference to it.
SessionPopupWindow::SessionPopupWindow(Executor& mainExecutor, AppSessionStore& session, Options options)
    : session_(session),
      options_(std::move(options)),
      host_(new TranslationPopupHost(session, options_.connection)),
      controller_(mainExecutor, panel_,
                  {[this](const PopupPresentationTicket& ticket) { session_.dismissPopup(ticket); },
                   [this](const PopupPresentationTicket& ticket) { session_.popupFocused(ticket); },
                   [this](const PopupPresentationTicket& ticket) { session_.popupDiscarded(ticket); },
                   [this](const PopupPresentationTicket& ticket, bool visible) {
                     session_.popupVisibilityChanged(ticket, visible);
                   }},
                  [this] { return double(panel_.contentHeight()); }) {
  panel_.setContent(host_);
  // A reader supplied by the desktop overrides the flag passed in the options; without one that
  // flag stands.
  if (options_.desktop.reducedMotion) options_.reducedMotion = options_.desktop.reducedMotion();
  if (options_.desktop.reducedTransparency)
    options_.reducedTransparency = options_.desktop.reducedTransparency();
  panel_.setReducedTransparency(options_.reducedTransparency);
  host_->setReducedMotion(options_.reducedMotion);
  if (options_.desktop.watch) desktopWatcher_ = options_.desktop.watch([this] { desktopChanged(); });
  panel_.onActivated = [this] { controller_.windowActivated(); };
  panel_.onExposureChanged = [this] { controller_.windowDidChangeExposure(); };
  panel_.onCloseRequest = [this] { controller_.windowShouldClose(); };
  panel_.onContentSizeChanged = [this] { controller_.scheduleMeasurement(); };
  // The panel's keys act on the conversation of the ticket presented now, never on a notice.
  panel_.onSubmit = [this] {
    if (const std::optional<Uuid> id = currentConversation()) session_.submitComposer(*id);
  };
  panel_.onCopyTranslation = [this] {
    if (const std::optional<Uuid> id = currentConversation()) session_.copyTranslation(*id);
  };
  // Escape takes the same path as a close request: the session is told, and the popup stays until
  // a hide follows.
  panel_.onEscape = [this] { controller_.windowShouldClose(); };
  interfaceLanguageChanged();
}

SessionPopupWindow::~SessionPopupWindow() {
  desktopWatcher_.reset();
  // Members are destroyed in reverse order, so the controller goes before the panel. Clearing
  // these callbacks keeps events raised while the panel is torn down from reaching a destroyed
  // controller.
  panel_.onActivated = nullptr;
  panel_.onExposureChanged = nullptr;
  panel_.onCloseRequest = nullptr;
  panel_.onContentSizeChanged = nullptr;
}

void SessionPopupWindow::apply(const PopupEffect& effect, const std::optional<PopupAnchor>& anchor) {
  switch (effect.kind()) {
    case PopupEffect::Kind::show: {
      // Copied because the functions below run in a later turn, when the effect may be gone.
      const PopupPresentationTicket ticket = *effect.ticket();
      controller_.show(
          ticket,
          [this, anchor]() -> std::optional<PopupAnchor> {
            // Asked at handoff, so the status item's position is the one at that moment. If this
            // gives nothing, the controller hides the panel and reports the ticket as discarded.
            if (anchor) return anchor;
            return options_.statusAnchor ? options_.statusAnchor() : std::nullopt;
          },
          [this, ticket] {
            // The controller keeps this test and repeats it before later visibility and focus
            // reports, so the activity is read afresh on each call.
            const ApplicationActivitySnapshot activity =
                options_.activity ? options_.activity() : ApplicationActivitySnapshot{};
            return session_.acceptsPresentation(ticket, activity);
          });
      return;
    }
    case PopupEffect::Kind::none:
      return;
    case PopupEffect::Kind::hide:
      controller_.hide("session");
      return;
  }
}

void SessionPopupWindow::interfaceLanguageChanged() {
  panel_.setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  host_->refresh();
}

void SessionPopupWindow::setReducedMotion(bool reduced) {
  options_.reducedMotion = reduced;
  host_->setReducedMotion(reduced);
}

void SessionPopupWindow::desktopChanged() {
  // A setting without a reader keeps its present value.
  if (options_.desktop.reducedMotion) setReducedMotion(options_.desktop.reducedMotion());
  if (options_.desktop.reducedTransparency) {
    options_.reducedTransparency = options_.desktop.reducedTransparency();
    panel_.setReducedTransparency(options_.reducedTransparency);
  }
}

std::optional<Uuid> SessionPopupWindow::currentConversation() const {
  const std::optional<PopupPresentationTicket>& ticket = controller_.currentTicket();
  // The controller drops its ticket on hide, so submit and copy do nothing afterwards.
  if (!ticket) return std::nullopt;
  return ticket->content.conversationID();
}

}  // namespace glossweave
