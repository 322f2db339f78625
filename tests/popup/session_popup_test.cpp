// The popup on real widgets driven by the real translation session: the session store, its context
// coordinator and translation stores, the provider coordinator over scripted back-ends that stream
// text, and the real panel, host and window controller wired as the application shell wires them.
// Pictures of each state, in English and in Arabic, are saved under <build>/popup-pictures.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "popup/busy_indicator.h"
#include "popup/plain_text_editor.h"
#include "popup/selection_notice_view.h"
#include "popup/session_popup_window.h"
#include "popup/translation_popup_host.h"
#include "popup/translation_popup_view.h"
#include "popup/translation_result_view.h"
#include "popup_test_support.h"
#include "session/session_fixture.h"
#include "widgets/popup_symbol.h"
#include "widgets/settings_disclosure.h"

namespace glossweave {
namespace {

using testing::Gate;
using testing::ScriptedTranslation;
using testing::selected;
using Kind = ProviderFailure::Kind;

constexpr const char* kSource =
    "Could you send me the report by Friday? The numbers for the third quarter are still missing.";

std::string text(std::string_view key) {
  return L10n::string(key);
}

ProviderFailure limited(Kind kind) {
  // 2026-01-01 14:05:09 UTC.
  const auto retryAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767276309));
  return ProviderFailure(kind, retryAt, std::nullopt, 429, ProviderFailure::LimitScope::connection);
}

class SessionPopupTest : public testing::SessionTest {
 protected:
  SessionPopupTest() {
    testing::popupApplication();
    setenv("TZ", "UTC", 1);
    tzset();
    windowReports = false;  // the real window reports what it shows
    makeWindow(false);
  }

  ~SessionPopupTest() override {
    session->onPopupEffect = nullptr;
    window.reset();
    QApplication::setLayoutDirection(Qt::LeftToRight);
    testing::useInterfaceLanguage("en");
  }

  void makeWindow(bool reducedMotion, DesktopSettings desktop = {}) {
    session->onPopupEffect = nullptr;
    window.reset();
    SessionPopupWindow::Options options;
    options.desktop = std::move(desktop);
    options.connection.openSettings = [this](ProviderKind kind) { openedSettings.push_back(kind); };
    options.connection.openUsage = [this](ProviderKind kind) { openedUsage.push_back(kind); };
    options.activity = [this] { return activity; };
    options.statusAnchor = [this] { return std::optional(anchor); };
    options.reducedMotion = reducedMotion;
    window = std::make_unique<SessionPopupWindow>(executor, *session, options);
    session->onPopupEffect = [this](const PopupEffect& effect, const std::optional<PopupAnchor>& where) {
      events.push_back({testing::Event::Kind::effect, effect, where, {}, {}, {}});
      window->apply(effect, where);
    };
  }

  // Runs the session's work and the window system's events until both are quiet.
  void pump() {
    for (int i = 0; i < 8; ++i) {
      executor.runUntilIdle();
      testing::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  TranslatorPanel& panel() { return window->panel(); }
  TranslationPopupHost& host() { return window->host(); }
  TranslationPopupView* view() { return host().conversationView(); }

  // Reads `text` from the editor application through a click and shows its conversation.
  std::shared_ptr<AppConversationContext> showConversation(
      const std::string& text = kSource, SelectionTextKind kind = SelectionTextKind::readOnly) {
    session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
    reader->enqueue(selected(editor, text, kind));
    session->statusIconClicked(anchor);
    pump();
    return session->contexts().activeContext();
  }

  // Saves what the user sees of the panel.
  void picture(const std::string& name) {
    pump();
    ASSERT_TRUE(panel().isVisible()) << name;
    EXPECT_EQ(panel().height(), panel().contentHeight()) << name << ": the panel follows its content";
    QImage image(panel().size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(QColor(236, 238, 242));
    panel().render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const std::string language = L10n::resolvedLanguageCode();
    image.save(
        QString::fromStdString(testing::pictureFolder() + "/session-" + name + "-" + language + ".png"));
  }

  std::unique_ptr<SessionPopupWindow> window;
  std::vector<ProviderKind> openedSettings;
  std::vector<ProviderKind> openedUsage;
};

TEST_F(SessionPopupTest, TheHostShowsTheNoticeBeforeTheConversationAndRecreatesAViewOnlyForAnotherID) {
  connectChatGPT();
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Hallo").succeed());
  auto first = showConversation("Hello");
  ASSERT_TRUE(first);
  TranslationPopupView* shown = view();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(host().shownID(), first->id());
  EXPECT_EQ(host().noticeView(), nullptr);
  EXPECT_EQ(shown->resultView()->toPlainText(), "Hallo");
  // The same conversation again (another presentation) keeps its view, result and editor.
  PlainTextEditor* editorWidget = shown->editor();
  session->reopenFromMenu(anchor);
  pump();
  EXPECT_EQ(view(), shown);
  EXPECT_EQ(view()->editor(), editorWidget);

  // A notice takes precedence over the conversation.
  reader->enqueue(testing::issue(editor, SelectionIssue(SelectionIssue::Kind::unsupported)));
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  session->statusIconClicked(anchor);  // hides the shown conversation
  session->statusIconClicked(anchor);  // reads again: the read fails
  pump();
  ASSERT_TRUE(session->contexts().selectionNotice());
  ASSERT_NE(host().noticeView(), nullptr);
  EXPECT_EQ(view(), nullptr);
  EXPECT_EQ(host().shownID(), session->contexts().selectionNotice()->id);
  // Its close button dismisses it through the session; the view that sent the click goes with it.
  QPointer<SelectionNoticeView> notice = host().noticeView();
  QTest::mouseClick(notice->closeButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(session->contexts().selectionNotice());
  EXPECT_FALSE(panel().isVisible());
  EXPECT_TRUE(notice.isNull());

  // Another application's conversation is a fresh view.
  switchTo(front(browser));
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Tschüss").succeed());
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(browser));
  reader->enqueue(selected(browser, "Bye"));
  session->statusIconClicked(anchor);
  pump();
  auto second = session->contexts().activeContext();
  ASSERT_TRUE(second);
  ASSERT_NE(second->id(), first->id());
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(host().shownID(), second->id());
  EXPECT_EQ(view()->resultView()->toPlainText(), "Tschüss");
}

TEST_F(SessionPopupTest, WithNeitherANoticeNorAConversationTheHostIsEmpty) {
  EXPECT_EQ(host().shownID(), std::nullopt);
  EXPECT_EQ(view(), nullptr);
  EXPECT_EQ(host().noticeView(), nullptr);
  EXPECT_EQ(panel().contentHeight(), 44);
}

TEST_F(SessionPopupTest, ThePanelKeysActOnTheCurrentTicketsConversationOnly) {
  connectChatGPT();
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Hallo Welt").succeed());
  auto context = showConversation("Hello world");
  ASSERT_TRUE(context);
  ASSERT_TRUE(panel().isVisible());
  QTest::keyClick(&panel(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  pump();
  EXPECT_EQ(copies, std::vector<std::string>{"Hallo Welt"});
  EXPECT_TRUE(context->copied());
  // The copied flag lives in the context; the host shows it without the conversation changing.
  EXPECT_EQ(view()->headerCopyButton()->symbol(), PopupSymbol::checkmark);
  executor.advance(AppConversationContext::kCopiedDuration);
  pump();
  EXPECT_EQ(view()->headerCopyButton()->symbol(), PopupSymbol::docOnDoc);

  // Ctrl+Return sends the composer of the shown conversation (refinement of the result).
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Hallo, Welt!").succeed());
  context->conversation().setUnclassifiedMode(TranslationComposerMode::refinement);
  context->conversation().setComposerDraft("more formal");
  QTest::keyClick(&panel(), Qt::Key_Return, Qt::ControlModifier);
  pump();
  EXPECT_EQ(chatRepository->translationCalls(), 2);

  // Over a notice both keys are swallowed.
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(testing::issue(editor, SelectionIssue(SelectionIssue::Kind::unsupported)));
  session->statusIconClicked(anchor);
  session->statusIconClicked(anchor);
  pump();
  ASSERT_NE(host().noticeView(), nullptr);
  QTest::keyClick(&panel(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(&panel(), Qt::Key_Return, Qt::ControlModifier);
  pump();
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_EQ(chatRepository->translationCalls(), 2);
  // Escape dismisses through the session.
  QTest::keyClick(&panel(), Qt::Key_Escape);
  pump();
  EXPECT_FALSE(panel().isVisible());
  EXPECT_FALSE(session->contexts().selectionNotice());
}

TEST_F(SessionPopupTest, AReadingNoticeNeverTakesFocusAndAnInvocationFocusesTheEditorOnce) {
  connectChatGPT();
  Gate read;
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(selected(editor, "Hello"), read);
  session->statusIconClicked(anchor);
  pump();
  executor.advance(AppSessionStore::kReadingNoticeDelay);
  pump();
  ASSERT_NE(host().noticeView(), nullptr);
  EXPECT_TRUE(panel().isVisible());
  // The window manager is asked never to give it the focus (the offscreen test platform activates
  // every window it shows, so activation itself is not a sign here).
  EXPECT_FALSE(panel().acceptsKeyboardFocus());
  EXPECT_TRUE(panel().windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(session->displayedTicket().has_value());

  // The user's application is the active window while the selection is read.
  QWidget application;
  application.show();
  pump();
  chatRepository->enqueueTranslation(ScriptedTranslation().text("Hallo").succeed());
  read.open();
  pump();
  auto context = session->contexts().activeContext();
  ASSERT_TRUE(context);
  ASSERT_NE(view(), nullptr);
  EXPECT_TRUE(panel().acceptsKeyboardFocus());
  EXPECT_TRUE(panel().isActiveWindow());
  // The focus report asked for the editor's focus; the editor took it and the request is consumed.
  EXPECT_EQ(context->pendingEditorFocus(), std::nullopt);
  EXPECT_TRUE(view()->editor()->hasFocus());
  EXPECT_EQ(session->displayedTicket()->content, PopupContent::conversation(context->id()));
}

TEST_F(SessionPopupTest, ReducedMotionReachesTheBusyIndicatorsAndTheDisclosure) {
  makeWindow(true);
  connectChatGPT();
  Gate first;
  chatRepository->enqueueTranslation(ScriptedTranslation().pause(first).text("Hallo").succeed());
  showConversation("Hello");
  ASSERT_NE(view(), nullptr);
  EXPECT_TRUE(view()->headerProgress()->reducedMotion());
  EXPECT_TRUE(view()->originalPreview()->reducedMotion());
  window->setReducedMotion(false);
  EXPECT_FALSE(view()->headerProgress()->reducedMotion());
  first.open();
  pump();
}

// The desktop's reduced motion is followed while the popup exists: when the desktop says its
// settings changed, the shown views take the new value.
TEST_F(SessionPopupTest, ReducedMotionFollowsTheDesktopWhileRunning) {
  bool desktopReducesMotion = false;
  std::function<void()> desktopChanged;
  DesktopSettings desktop;
  desktop.reducedMotion = [&] { return desktopReducesMotion; };
  desktop.watch = [&](std::function<void()> changed) -> std::unique_ptr<QObject> {
    desktopChanged = std::move(changed);
    return std::make_unique<QObject>();
  };
  makeWindow(false, desktop);
  ASSERT_TRUE(desktopChanged);
  connectChatGPT();
  Gate first;
  chatRepository->enqueueTranslation(ScriptedTranslation().pause(first).text("Hallo").succeed());
  showConversation("Hello");
  ASSERT_NE(view(), nullptr);
  EXPECT_FALSE(view()->headerProgress()->reducedMotion());
  desktopReducesMotion = true;
  desktopChanged();
  EXPECT_TRUE(view()->headerProgress()->reducedMotion());
  EXPECT_TRUE(view()->originalPreview()->reducedMotion());
  first.open();
  pump();
}

TEST_F(SessionPopupTest, AnInterfaceLanguageChangeLooksEveryTextUpAgain) {
  connectChatGPT();
  Gate first;
  chatRepository->enqueueTranslation(ScriptedTranslation().pause(first).text("Hallo").succeed());
  showConversation("Hello");
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(view()->statusLabel()->text().toStdString(), text("popup.translating"));
  testing::useInterfaceLanguage("ar");
  window->interfaceLanguageChanged();
  EXPECT_EQ(view()->statusLabel()->text().toStdString(), text("popup.translating"));
  EXPECT_NE(text("popup.translating"), "Translating…");
  EXPECT_EQ(panel().layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(view()->layoutDirection(), Qt::RightToLeft);
  first.open();
  pump();
}

// Pictures of what a user meets, in English and in Arabic.
class SessionPopupPicturesTest : public SessionPopupTest, public ::testing::WithParamInterface<const char*> {
 protected:
  SessionPopupPicturesTest() {
    testing::useInterfaceLanguage(GetParam());
    QApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    window->interfaceLanguageChanged();
  }
};

// A long answer in a left-to-right language, in each interface: it scrolls, and its scroll bar stands
// clear of the text on either side.
TEST_P(SessionPopupPicturesTest, ALongAnswerScrolls) {
  connectChatGPT();
  std::string answer;
  while (answer.size() < 8 * 1024) answer += "Die Zahlen für das dritte Quartal fehlen noch. ";
  chatRepository->enqueueTranslation(ScriptedTranslation().text(answer).succeed());
  showConversation("Hello");
  ASSERT_NE(view(), nullptr);
  TranslationResultView* result = view()->resultView();
  ASSERT_TRUE(testing::processEventsUntil([&] { return !result->hasPendingText(); }));
  EXPECT_TRUE(result->verticalScrollBar()->isVisible());
  picture("long-answer");
}

TEST_P(SessionPopupPicturesTest, FromTheReadingNoticeToAReply) {
  connectChatGPT();
  Gate read;
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(selected(editor, kSource), read);
  session->statusIconClicked(anchor);
  pump();
  executor.advance(AppSessionStore::kReadingNoticeDelay);
  ASSERT_NE(host().noticeView(), nullptr);
  picture("reading");

  Gate first;
  Gate second;
  chatRepository->enqueueTranslation(ScriptedTranslation()
                                         .pause(first)
                                         .text("Könnten Sie mir den Bericht bis Freitag schicken? ")
                                         .pause(second)
                                         .text("Die Zahlen für das dritte Quartal fehlen noch.")
                                         .succeed());
  read.open();
  pump();
  auto context = session->contexts().activeContext();
  ASSERT_TRUE(context);
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(view()->statusLabel()->text().toStdString(), text("popup.translating"));
  picture("translating");
  first.open();
  pump();
  TranslationResultView* result = view()->resultView();
  EXPECT_EQ(result->toPlainText().toStdString(), "Könnten Sie mir den Bericht bis Freitag schicken? ");
  picture("streaming");
  second.open();
  pump();
  EXPECT_EQ(view()->resultView(), result);  // streamed into the same view
  // New text is shown at the next frame.
  EXPECT_TRUE(testing::processEventsUntil([&] { return !result->hasPendingText(); }));
  EXPECT_EQ(
      result->toPlainText().toStdString(),
      "Könnten Sie mir den Bericht bis Freitag schicken? Die Zahlen für das dritte Quartal fehlen noch.");
  EXPECT_TRUE(view()->headerCopyButton()->isVisible());
  picture("completed");

  // A fresh attempt runs out of the plan's usage: the error with the usage link.
  chatRepository->enqueueTranslation(ScriptedTranslation().fail(ProviderFailure(
      Kind::usageLimit, std::nullopt, std::nullopt, 429, ProviderFailure::LimitScope::unknown)));
  session->translationActions(context->id()).setLanguage("Français");
  pump();
  ASSERT_TRUE(view()->usageLink()->isVisible());
  picture("failed-usage");
  view()->usageLink()->click();
  EXPECT_EQ(openedUsage, std::vector{ProviderKind::chatGPT});

  // Back to German, then a reply typed in the composer and sent with Ctrl+Return.
  chatRepository->enqueueTranslation(
      ScriptedTranslation().text("Könnten Sie mir den Bericht bis Freitag schicken?").succeed());
  session->translationActions(context->id()).setLanguage("Deutsch");
  pump();
  session->translationActions(context->id()).setReplyLanguage("English");
  chatRepository->enqueueTranslation(
      ScriptedTranslation().text("Ja, ich schicke ihn morgen früh.").succeed());
  QTest::keyClicks(view()->editor(), "Yes, I will send it tomorrow morning.");
  EXPECT_EQ(context->conversation().composerDraft(), "Yes, I will send it tomorrow morning.");
  QTest::keyClick(&panel(), Qt::Key_Return, Qt::ControlModifier);
  pump();
  ASSERT_TRUE(context->conversation().isShowingReply());
  EXPECT_EQ(view()->resultView()->toPlainText().toStdString(), "Ja, ich schicke ihn morgen früh.");
  // The original message's section opens from its row and writes the context's flag.
  ASSERT_TRUE(view()->originalPreview()->isVisible());
  QTest::mouseClick(view()->originalPreview()->header(), Qt::LeftButton);
  pump();
  EXPECT_TRUE(context->showsOriginalMessage());
  // The sent reply's draft stays; the user replaces it with a longer one. A line that wraps while
  // typing grows the editor and leaves nothing scrolled out of sight.
  QTest::keyClick(view()->editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(view()->editor(), "Thanks again, and have a nice weekend with your family!");
  pump();
  EXPECT_EQ(context->conversation().composerDraft(),
            "Thanks again, and have a nice weekend with your family!");
  EXPECT_GT(view()->editor()->height(), PlainTextEditor::kMinimumHeight);
  EXPECT_EQ(view()->editor()->verticalScrollBar()->value(), 0);
  for (int i = 0; i < 200 && view()->originalPreview()->shownChevronRotation() != 90; ++i) QTest::qWait(5);
  picture("reply-original-open");
}

TEST_P(SessionPopupPicturesTest, TheClipboardNotSavedNotice) {
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(testing::issue(editor, SelectionIssue::clipboardNotSaved()));
  session->statusIconClicked(anchor);
  pump();
  ASSERT_NE(host().noticeView(), nullptr);
  picture("clipboard-not-saved");
}

TEST_P(SessionPopupPicturesTest, ThePermissionNotice) {
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(testing::issue(editor, SelectionIssue(SelectionIssue::Kind::permissionRequired)));
  session->statusIconClicked(anchor);
  pump();
  ASSERT_NE(host().noticeView(), nullptr);
  ASSERT_TRUE(host().noticeView()->permissionButton()->isVisible());
  picture("permission");
  host().noticeView()->permissionButton()->click();
  pump();
  EXPECT_FALSE(panel().isVisible());
  bool opened = false;
  for (const auto& event : events) opened |= event.kind == testing::Event::Kind::permissionSettings;
  EXPECT_TRUE(opened);
}

// Accessibility off for a reason other than the switch: the notice says why, with no way to the
// desktop's settings, whose switch is not the cause.
TEST_P(SessionPopupPicturesTest, TheAccessibilityOffNotice) {
  session->selectionAvailabilityChanged(SelectionAvailability::ready, SelectionTarget::make(editor));
  reader->enqueue(
      testing::issue(editor, SelectionIssue::accessibilityOff("permission.accessibility_helper")));
  session->statusIconClicked(anchor);
  pump();
  ASSERT_NE(host().noticeView(), nullptr);
  EXPECT_FALSE(host().noticeView()->permissionButton()->isVisible());
  picture("accessibility-off");
}

TEST_P(SessionPopupPicturesTest, EachConnectionState) {
  // ChatGPT is still being checked at launch: the conversation waits behind the connection prompt.
  auto context = showConversation("Hello");
  ASSERT_TRUE(context);
  ASSERT_NE(view(), nullptr);
  ASSERT_NE(view()->connectionView(), nullptr);
  EXPECT_TRUE(view()->connectionView()->isVisible());
  EXPECT_EQ(view()->connectionView()->titleLabel()->text().toStdString(), text("connection.checking"));
  picture("connection-restoring");

  // The states the prompt follows, set on the connection the session's conversation is bound to.
  // The host hands the view each change of that connection, through the session.
  ProviderConnection& chat = connection(ProviderKind::chatGPT);
  auto title = [this] { return view()->connectionView()->titleLabel()->text().toStdString(); };
  chat.setPhase(ProviderConnectionPhase::disconnected);
  picture("connection-setup");
  EXPECT_EQ(title(), L10n::string("connection.provider_required", "Localizable", std::string("ChatGPT")));
  view()->connectionView()->actionButton()->click();
  EXPECT_EQ(openedSettings, std::vector{ProviderKind::chatGPT});
  chat.setPhase(ProviderConnectionPhase::connected);
  chat.setAuthorized(true);
  chat.setConnectionRestriction(limited(Kind::usageLimit));
  picture("connection-rate-limited");
  EXPECT_EQ(title(), limited(Kind::usageLimit).localizedDescription());
  chat.setConnectionRestriction(std::nullopt);
  chat.setRequiresPlanNotice(true);
  picture("connection-plan-notice");
  EXPECT_EQ(title(), text("connection.chatgpt_notice_title"));
}

INSTANTIATE_TEST_SUITE_P(Languages, SessionPopupPicturesTest, ::testing::Values("en", "ar", "ko"));

}  // namespace
}  // namespace glossweave
