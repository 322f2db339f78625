#pragma once

// The popup's content: the session's selection notice when there is one, else the conversation of the
// active context, else nothing. The shown view is identified by the notice's or the context's
// identifier: another identifier replaces the whole view (fresh result view and editor), the same one
// is refreshed in place. The action bundles are fetched from the session at every refresh, so a view
// always acts for the presentation the session shows now.

#include <QWidget>
#include <memory>
#include <optional>

#include "base/observable.h"
#include "base/uuid.h"
#include "session/app_actions.h"

namespace glossweave {

class AppConversationContext;
class AppSessionStore;
class SelectionNoticeView;
class TranslationPopupView;

class TranslationPopupHost : public QWidget {
  Q_OBJECT

 public:
  // The session must outlive the host.
  TranslationPopupHost(AppSessionStore& session, ConnectionActions connection, QWidget* parent = nullptr);
  ~TranslationPopupHost() override;

  // Reads the session again and refreshes the shown view; the owner calls it when something the host
  // cannot observe changed (the interface language).
  void refresh();
  void setReducedMotion(bool reduced);

  // The identifier of what is shown: the notice's or the conversation's; none when empty.
  const std::optional<Uuid>& shownID() const { return shownID_; }
  SelectionNoticeView* noticeView() const { return notice_; }
  TranslationPopupView* conversationView() const { return conversation_; }

 private:
  void sync();
  void clearView();
  void showNotice();
  void showConversation(const std::shared_ptr<AppConversationContext>& context);

  AppSessionStore& session_;
  ConnectionActions connection_;
  bool reducedMotion_ = false;
  std::optional<Uuid> shownID_;
  // The shown context, held while its view exists.
  std::shared_ptr<AppConversationContext> context_;
  SelectionNoticeActions noticeActions_;
  TranslationActions translationActions_;
  SelectionNoticeView* notice_ = nullptr;
  TranslationPopupView* conversation_ = nullptr;
  Subscription coordinatorSubscription_;
  Subscription contextSubscription_;
  Subscription connectionSubscription_;
};

}  // namespace glossweave
