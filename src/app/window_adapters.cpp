#include "app/window_adapters.h"

#include "localization/l10n.h"

namespace glossweave {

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

PanelPopupPresenter::PanelPopupPresenter(Executor& main, AppSessionStore& session, PopupCallbacks callbacks)
    : session_(session), callbacks_(std::move(callbacks)) {
  PopupPanelBridge::Callbacks forwarded;
  forwarded.onDismiss = [this](std::uint64_t token) {
    if (auto* found = ticket(token); found && callbacks_.onDismiss) callbacks_.onDismiss(*found);
  };
  forwarded.onFocus = [this](std::uint64_t token) {
    if (auto* found = ticket(token); found && callbacks_.onFocus) callbacks_.onFocus(*found);
  };
  forwarded.onDiscard = [this](std::uint64_t token) {
    if (auto* found = ticket(token); found && callbacks_.onDiscard) callbacks_.onDiscard(*found);
  };
  forwarded.onVisibilityChanged = [this](std::uint64_t token, bool visible) {
    if (auto* found = ticket(token); found && callbacks_.onVisibilityChanged)
      callbacks_.onVisibilityChanged(*found, visible);
  };
  forwarded.onSubmit = [this] {
    if (shown_ && shown_->content.isConversation() && callbacks_.onSubmit)
      callbacks_.onSubmit(shown_->content.id());
  };
  forwarded.onCopy = [this] {
    if (shown_ && shown_->content.isConversation() && callbacks_.onCopy)
      callbacks_.onCopy(shown_->content.id());
  };
  bridge_ = PopupPanelBridge::create(main, std::move(forwarded));
}

const PopupPresentationTicket* PanelPopupPresenter::ticket(std::uint64_t token) const {
  auto found = tickets_.find(token);
  return found == tickets_.end() ? nullptr : &found->second;
}

void PanelPopupPresenter::show(const PopupPresentationTicket& ticket, AnchorSource anchor,
                               CurrentTest isCurrent) {
  const std::uint64_t token = nextToken_++;
  // Only the latest few tickets can still be reported on.
  while (tickets_.size() >= 8) tickets_.erase(tickets_.begin());
  tickets_.emplace(token, ticket);
  bind(ticket);
  const auto mode = ticket.mode == PopupDisplayMode::invocation    ? PopupPanelBridge::Mode::invocation
                    : ticket.mode == PopupDisplayMode::restoration ? PopupPanelBridge::Mode::restoration
                                                                   : PopupPanelBridge::Mode::selectionRead;
  const std::string content =
      (ticket.content.isConversation() ? "c:" : "n:") + ticket.content.id().toString();
  bridge_->show(
      token, mode, content,
      [anchor = std::move(anchor)]() -> std::optional<AnchorRects> {
        auto found = anchor ? anchor() : std::nullopt;
        if (!found) return std::nullopt;
        return AnchorRects{found->buttonFrame, found->visibleFrame};
      },
      std::move(isCurrent));
}

void PanelPopupPresenter::hide(const char* reason) {
  bridge_->hide(reason);
  shown_.reset();
  storeSubscription_.reset();
}

void PanelPopupPresenter::bind(const PopupPresentationTicket& ticket) {
  shown_ = ticket;
  storeSubscription_.reset();
  if (auto id = ticket.content.conversationID()) {
    if (auto context = session_.contexts().context(*id)) {
      storeSubscription_ = context->conversation().displayedStore().observe([this] { refreshText(); });
    }
  }
  refreshText();
}

void PanelPopupPresenter::refreshText() {
  if (!shown_) return;
  std::string text;
  if (auto id = shown_->content.conversationID()) {
    if (auto context = session_.contexts().context(*id)) {
      const TranslationStore& store = context->conversation().displayedStore();
      if (auto error = store.errorMessage())
        text = *error;
      else if (!store.translatedText().empty())
        text = store.translatedText();
      else
        text = store.isWorking() ? "…" : store.sourceText();
    }
  } else if (const auto& notice = session_.contexts().selectionNotice()) {
    text = notice->content.issue() ? notice->content.issue()->title() : L10n::string("popup.reading");
  }
  bridge_->setText(text);
}

}  // namespace glossweave
