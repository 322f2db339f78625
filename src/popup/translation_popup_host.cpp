#include "popup/translation_popup_host.h"

#include <QVBoxLayout>

#include "localization/l10n.h"
#include "popup/selection_notice_view.h"
#include "popup/translation_popup_view.h"
#include "session/app_context_coordinator.h"
#include "session/app_conversation_context.h"
#include "session/app_session_store.h"

namespace glossweave {

TranslationPopupHost::TranslationPopupHost(AppSessionStore& session, ConnectionActions connection,
                                           QWidget* parent)
    : QWidget(parent), session_(session), connection_(std::move(connection)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  coordinatorSubscription_ = session_.observeContexts([this] { sync(); });
  sync();
}

TranslationPopupHost::~TranslationPopupHost() {
  // The views' callbacks reach into this host and the shown context: they go first, with any view
  // still waiting for its deferred deletion.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void TranslationPopupHost::refresh() {
  setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  sync();
}

void TranslationPopupHost::setReducedMotion(bool reduced) {
  reducedMotion_ = reduced;
  if (notice_) notice_->setReducedMotion(reduced);
  if (conversation_) conversation_->setReducedMotion(reduced);
}

void TranslationPopupHost::sync() {
  const AppContextCoordinator& contexts = session_.contexts();
  if (const std::optional<SelectionNotice>& notice = contexts.selectionNotice()) {
    noticeActions_ = session_.selectionNoticeActions(*notice);
    if (!notice_ || shownID_ != notice->id) {
      clearView();
      shownID_ = notice->id;
      showNotice();
    } else {
      notice_->refresh();
    }
    return;
  }
  if (const std::shared_ptr<AppConversationContext>& context = contexts.activeContext()) {
    translationActions_ = session_.translationActions(context->id());
    if (!conversation_ || shownID_ != context->id()) {
      clearView();
      shownID_ = context->id();
      showConversation(context);
    } else {
      conversation_->refresh();
    }
    return;
  }
  clearView();
}

void TranslationPopupHost::clearView() {
  contextSubscription_ = Subscription();
  connectionSubscription_ = Subscription();
  // The old view may be the sender of the click that brought the host here: it leaves the layout and
  // the screen at once and is deleted on the next turn of the event loop, keeping what its callbacks
  // read (the context) alive until then.
  for (QWidget* view : {static_cast<QWidget*>(notice_), static_cast<QWidget*>(conversation_)}) {
    if (!view) continue;
    view->hide();
    layout()->removeWidget(view);
    connect(view, &QObject::destroyed, [keep = context_] { (void)keep; });
    view->deleteLater();
  }
  notice_ = nullptr;
  conversation_ = nullptr;
  context_.reset();
  shownID_.reset();
  updateGeometry();
}

void TranslationPopupHost::showNotice() {
  const SelectionNotice& notice = *session_.contexts().selectionNotice();
  // The callbacks use the bundle of the latest refresh: stale presentations do nothing.
  SelectionNoticeActions actions{[this] {
                                   const auto act = noticeActions_.openPermissionSettings;
                                   if (act) act();
                                 },
                                 [this] {
                                   const auto act = noticeActions_.hide;
                                   if (act) act();
                                 }};
  notice_ = new SelectionNoticeView(notice.content.issue(), std::move(actions), this);
  notice_->setReducedMotion(reducedMotion_);
  layout()->addWidget(notice_);
  updateGeometry();
}

void TranslationPopupHost::showConversation(const std::shared_ptr<AppConversationContext>& context) {
  context_ = context;
  AppConversationContext* shown = context.get();
  const ConnectionID connectionID = shown->connectionID();
  // Each action is copied before it runs: it may make the session refresh this host, which replaces
  // the bundle.
  auto act = [this](auto member) {
    return [this, member](auto&&... arguments) {
      const auto action = translationActions_.*member;
      if (action) action(std::forward<decltype(arguments)>(arguments)...);
    };
  };
  TranslationPopupView::Binding binding;
  binding.conversation = &shown->conversation();
  binding.boundConnection = [this, connectionID] { return session_.connectionPresentation(connectionID); };
  binding.blocked = [this, connectionID] { return !session_.canTranslate(connectionID); };
  binding.showsOriginalMessage = [shown] { return shown->showsOriginalMessage(); };
  binding.setShowsOriginalMessage = [shown](bool open) { shown->setShowsOriginalMessage(open); };
  binding.copied = [shown] { return shown->copied(); };
  binding.pendingEditorFocus = [shown] { return shown->pendingEditorFocus(); };
  binding.consumeFocusRequest = [this, id = shown->id()](std::uint64_t request) {
    return session_.consumeEditorFocus(id, request);
  };
  binding.translate = act(&TranslationActions::translate);
  binding.setLanguage = act(&TranslationActions::setLanguage);
  binding.cancel = act(&TranslationActions::cancel);
  binding.copy = act(&TranslationActions::copy);
  binding.hide = act(&TranslationActions::hide);
  binding.submitComposer = act(&TranslationActions::submitComposer);
  binding.setUnclassifiedMode = act(&TranslationActions::setUnclassifiedMode);
  binding.setReplyLanguage = act(&TranslationActions::setReplyLanguage);
  binding.connection = connection_;
  conversation_ = new TranslationPopupView(std::move(binding), this);
  conversation_->setReducedMotion(reducedMotion_);
  layout()->addWidget(conversation_);
  // The copied flag, the original message's section and the editor focus request live in the context.
  contextSubscription_ = shown->observe([this] {
    if (conversation_) conversation_->refresh();
  });
  // The connection's state, and whether it can translate, change the prompt, the header and the composer.
  connectionSubscription_ = session_.observeConnection(connectionID, [this] {
    if (conversation_) conversation_->refresh();
  });
  updateGeometry();
}

}  // namespace glossweave
