// The popup's views on real widgets over real stores: what each state shows (tables of the view
// models) and pictures of every state, in English and in Arabic (right to left), saved under
// <build>/popup-pictures.

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>

#include "connections/provider_connection.h"
#include "core/domain/provider_failure.h"
#include "core/domain/translation_error.h"
#include "popup/connection_view.h"
#include "popup/plain_text_editor.h"
#include "popup/popup_view_models.h"
#include "popup/selection_notice_view.h"
#include "popup/translation_language_picker.h"
#include "popup/translation_popup_view.h"
#include "popup/translation_result_view.h"
#include "popup_test_support.h"
#include "widgets/popup_symbol.h"

namespace glossweave {
namespace {

using testing::Gate;
using testing::ScriptedTranslation;
using Kind = ProviderFailure::Kind;

// Builds the popup's models and widgets from real connection and conversation objects and checks
// what each state shows. The fixtures build on each other: the first fixes language and time zone,
// the next adds a conversation and the flags its view reads, and the last renders the same states
// once per language. Expected wording is mostly looked up through L10n, so a changed translation
// does not break a test. Translations follow a script: a test queues it, starts the request and
// drains the fixture's executor, and a Gate holds the script where a half-finished state is
// wanted.
std::string text(std::string_view key) {
  return L10n::string(key);
}

// Every failure made here applies to the whole connection; the kind and the retry time are what
// the tests vary. Passing no retry time matters, since such a restriction is not shown as a rate
// limit.
ProviderFailure limited(Kind kind, std::optional<std::chrono::system_clock::time_point> retryAt) {
  return ProviderFailure(kind, retryAt, std::nullopt, 429, ProviderFailure::LimitScope::connection);
}

// A fixed moment makes the formatted time predictable. It reads 2:05:09 in the afternoon only
// while the process runs in UTC, which SetUp arranges.
std::chrono::system_clock::time_point retryTime() {
  // 2026-01-01 14:05:09 UTC.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767276309));
}

class PopupViewsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The application object must exist before any test creates a widget.
    testing::popupApplication();
    setenv("TZ", "UTC", 1);
    // The C library may keep the old zone until tzset reads the changed variable. The zone belongs
    // to the whole process and is not restored afterwards.
    tzset();
    testing::useInterfaceLanguage("en");
  }
  // The language is global, so a test that switches to Arabic would otherwise pass it on to the
  // next one.
  void TearDown() override { testing::useInterfaceLanguage("en"); }

  // The connection starts with no error and an empty model list. Until a phase is set it is shown
  // as restoring, which the first row of the connection table relies on.
  static std::unique_ptr<ProviderConnection> makeConnection(ProviderKind kind) {
    StoredProviderConnection saved;
    saved.connectionID = std::string(rawValue(kind)) + "-connection";
    return std::make_unique<ProviderConnection>(kind, saved, std::nullopt, std::vector<ModelDescriptor>{},
                                                false);
  }

  // Sets the phase and the authorization together. No model is chosen, so an established
  // connection still asks for one unless a restriction or notice comes first.
  static void establish(ProviderConnection& connection) {
    connection.setPhase(ProviderConnectionPhase::connected);
    connection.setAuthorized(true);
  }
};

TEST_F(PopupViewsTest, SelectionNoticeTable) {
  struct Case {
    const char* name;
    // No issue means that the selection is still being read. That is the one state with a progress
    // sign, and its close button cancels the read.
    std::optional<SelectionIssue> issue;
    bool progress;
    std::string title;
    std::optional<std::string> detail;
    // True in a single row. Accessibility being off has a similar cause but shows its own
    // explanation without the button.
    bool permission;
    std::string closeHelp;
  };
  // The detail line carries the particular cause, while several causes share a title: a helper
  // that is starting, one that did not answer and a closed application are all "unavailable". An
  // invalid source works the other way round: its message is the title and there is no detail.
  const std::vector<Case> cases = {
      {"reading", std::nullopt, true, text("popup.reading"), std::nullopt, false, text("popup.cancel_read")},
      {"permission", SelectionIssue::Kind::permissionRequired, false, text("selection.permission_title"),
       text("selection.permission_body"), true, text("common.close_shortcut")},
      {"accessibility off, the switch not the cause",
       SelectionIssue::accessibilityOff("permission.accessibility_helper"), false,
       text("selection.accessibility_off_title"), text("permission.accessibility_helper"), false,
       text("common.close_shortcut")},
      {"the accessibility helper failed for a moment: the application is not blamed",
       SelectionIssue::unavailableBecause("selection.helper_unanswered_body"), false,
       text("selection.unavailable_title"), text("selection.helper_unanswered_body"), false,
       text("common.close_shortcut")},
      {"the accessibility helper is still starting",
       SelectionIssue::unavailableBecause("selection.helper_starting_body"), false,
       text("selection.unavailable_title"), text("selection.helper_starting_body"), false,
       text("common.close_shortcut")},
      {"the application closed before its selection was read", SelectionIssue::sourceClosed(), false,
       text("selection.unavailable_title"), text("selection.source_closed_body"), false,
       text("common.close_shortcut")},
      {"no selection", SelectionIssue::Kind::noSelection, false, text("selection.empty_title"),
       text("selection.empty_body"), false, text("common.close_shortcut")},
      {"clipboard", SelectionIssue::Kind::clipboardUnavailable, false, text("selection.clipboard_title"),
       text("selection.clipboard_body"), false, text("common.close_shortcut")},
      {"clipboard not saved", SelectionIssue::clipboardNotSaved(), false, text("selection.clipboard_title"),
       text("selection.clipboard_unsaved_body"), false, text("common.close_shortcut")},
      {"invalid source",
       SelectionIssue::invalidSource(TranslationError(TranslationError::Code::sourceTooLong)), false,
       TranslationError(TranslationError::Code::sourceTooLong).localizedDescription(), std::nullopt, false,
       text("common.close_shortcut")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SelectionNoticeModel model = SelectionNoticeModel::make(c.issue);
    EXPECT_EQ(model.showsProgress, c.progress);
    EXPECT_EQ(model.title, c.title);
    EXPECT_EQ(model.detail, c.detail);
    EXPECT_EQ(model.showsPermissionButton, c.permission);
    EXPECT_EQ(model.closeHelp, c.closeHelp);
    // This label is the same in every row, so it is checked here instead of being a column.
    EXPECT_EQ(model.closeAccessibility, text("popup.close_accessibility"));
  }
}

TEST_F(PopupViewsTest, PermissionButtonOpensTheSettingsAndNothingElse) {
  int opened = 0;
  int hidden = 0;
  SelectionNoticeView view(SelectionIssue::Kind::permissionRequired, {[&] { ++opened; }, [&] { ++hidden; }});
  QTest::mouseClick(view.permissionButton(), Qt::LeftButton);
  EXPECT_EQ(opened, 1);
  // Opening the settings must leave the notice in place; hiding it is the close button's task
  // alone.
  EXPECT_EQ(hidden, 0);
  QTest::mouseClick(view.closeButton(), Qt::LeftButton);
  EXPECT_EQ(hidden, 1);
}

TEST_F(PopupViewsTest, ConnectionStateTable) {
  using State = ConnectionViewModel::State;
  using Action = ConnectionViewModel::Action;
  struct Case {
    const char* name;
    // Runs on a fresh connection, so a row states everything that differs from the starting state.
    std::function<void(ProviderConnection&)> arrange;
    ProviderKind kind;
    State state;
    std::string title;
    Action action;
    bool errorLine;
  };
  // One line serves all rate-limited rows, because they share the same retry time.
  const std::string retryLine =
      L10n::string("connection.retry_at", "Localizable", formatRetryTime(retryTime()));
  // The rows fix an order of precedence. A restriction with a retry time comes before the plan
  // notice, and the notice before the missing model. The button follows the kind of limit: usage
  // and credits lead to the usage page, while a request limit offers nothing to press.
  const std::vector<Case> cases = {
      {"restoring with an error",
       [](ProviderConnection& c) {
         // The error gets a line of its own; the title goes on saying that the connection is being
         // checked.
         c.setError(std::make_exception_ptr(ProviderFailure::plain(Kind::unavailable)));
       },
       ProviderKind::openRouter, State::restoring, text("connection.checking"), Action::none, true},
      {"request limit with a time: no button",
       [](ProviderConnection& c) {
         establish(c);
         c.setConnectionRestriction(limited(Kind::requestLimit, retryTime()));
       },
       ProviderKind::openRouter, State::rateLimited,
       limited(Kind::requestLimit, retryTime()).localizedDescription(), Action::none, false},
      {"usage limit: the usage page",
       [](ProviderConnection& c) {
         establish(c);
         c.setConnectionRestriction(limited(Kind::usageLimit, retryTime()));
       },
       ProviderKind::openRouter, State::rateLimited,
       limited(Kind::usageLimit, retryTime()).localizedDescription(), Action::openUsage, false},
      {"a restriction without a time is not a rate limit",
       [](ProviderConnection& c) {
         c.setPhase(ProviderConnectionPhase::disconnected);
         // Without a retry time there is nothing to wait for, so the disconnected phase decides
         // and the user is sent to the settings.
         c.setConnectionRestriction(limited(Kind::creditsExhausted, std::nullopt));
       },
       ProviderKind::openRouter, State::setupNeeded,
       L10n::string("connection.provider_required", "Localizable", std::string("OpenRouter")),
       Action::openSettings, false},
      {"plan notice and a rate limit: the rate limit",
       [](ProviderConnection& c) {
         establish(c);
         c.setRequiresPlanNotice(true);
         // Both conditions are set on purpose. The limit must win, and its button opens the usage
         // page instead of dismissing the notice.
         c.setConnectionRestriction(limited(Kind::creditsExhausted, retryTime()));
       },
       ProviderKind::chatGPT, State::rateLimited,
       limited(Kind::creditsExhausted, retryTime()).localizedDescription(), Action::openUsage, false},
      {"plan notice",
       [](ProviderConnection& c) {
         establish(c);
         c.setRequiresPlanNotice(true);
       },
       ProviderKind::chatGPT, State::planNotice, text("connection.chatgpt_notice_title"),
       Action::dismissPlanNotice, false},
      {"identity without a model", [](ProviderConnection& c) { establish(c); }, ProviderKind::ollamaCloud,
       State::setupNeeded, text("connection.select_model"), Action::openSettings, false},
      {"disconnected", [](ProviderConnection& c) { c.setPhase(ProviderConnectionPhase::disconnected); },
       ProviderKind::ollamaCloud, State::setupNeeded,
       L10n::string("connection.provider_required", "Localizable", std::string("Ollama Cloud")),
       Action::openSettings, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = makeConnection(c.kind);
    c.arrange(*connection);
    // The model is made from a presentation taken after the row was arranged; taken earlier, it
    // would describe the untouched connection.
    const ConnectionViewModel model = ConnectionViewModel::make(ConnectionPresentation::of(*connection));
    EXPECT_EQ(model.state, c.state);
    EXPECT_EQ(model.title, c.title);
    EXPECT_EQ(model.action, c.action);
    EXPECT_EQ(model.errorLine.has_value(), c.errorLine);
    // The other states are not checked for a detail line, since only the rate-limited ones have a
    // retry time to show.
    if (c.state == State::rateLimited) {
      EXPECT_EQ(model.detail, retryLine);
    }
  }
}

TEST_F(PopupViewsTest, RetryTimeFollowsTheInterfaceLanguage) {
  const std::string english = formatRetryTime(retryTime());
  // Searching for the digits leaves the spacing and the afternoon marker free to differ between
  // versions of the locale data.
  EXPECT_NE(english.find("2:05:09"), std::string::npos) << english;  // 2:05:09 PM (hours, minutes, seconds)
  testing::useInterfaceLanguage("ar");
  EXPECT_NE(formatRetryTime(retryTime()), english);
}

TEST_F(PopupViewsTest, ConnectionViewButtonsCallTheirAction) {
  auto connection = makeConnection(ProviderKind::openRouter);
  establish(*connection);
  connection->setConnectionRestriction(limited(Kind::usageLimit, retryTime()));
  std::vector<std::string> calls;
  // The callbacks are given in a fixed order: settings, plan notice, usage page. Each writes its
  // own word, so a mix-up would show in the list.
  ConnectionView view(ConnectionPresentation::of(*connection),
                      {[&](ProviderKind) { calls.push_back("settings"); }, [&] { calls.push_back("notice"); },
                       [&](ProviderKind kind) { calls.push_back("usage:" + std::string(rawValue(kind))); }});
  // The usage limit is in force, so this click asks for the usage page of the connection's
  // provider.
  QTest::mouseClick(view.actionButton(), Qt::LeftButton);
  connection->setConnectionRestriction(std::nullopt);
  // The view is handed a new presentation once the restriction is lifted. The same button must
  // then take the new action, so its second click opens the settings.
  view.setConnection(ConnectionPresentation::of(*connection));  // the connection as it is now
  EXPECT_EQ(view.titleLabel()->text().toStdString(), text("connection.select_model"));
  QTest::mouseClick(view.actionButton(), Qt::LeftButton);
  EXPECT_EQ(calls, (std::vector<std::string>{"usage:openrouter", "settings"}));
}

TEST_F(PopupViewsTest, ALanguageChangeReformatsTheRetryTime) {
  auto connection = makeConnection(ProviderKind::openRouter);
  establish(*connection);
  connection->setConnectionRestriction(limited(Kind::requestLimit, retryTime()));
  ConnectionView view(ConnectionPresentation::of(*connection), {});
  const QString english = view.detailLabel()->text();
  EXPECT_TRUE(english.contains("2:05:09")) << english.toStdString();
  // This view is never shown, so isVisible would be false for all its parts. isHidden tells
  // whether the button itself was hidden.
  EXPECT_TRUE(view.actionButton()->isHidden());  // no usage page for a request limit
  testing::useInterfaceLanguage("ar");
  // The view must keep the retry time and not just its text: refresh formats that time again in
  // the new language.
  view.refresh();
  const QString arabic = view.detailLabel()->text();
  EXPECT_NE(arabic, english);
  EXPECT_EQ(arabic.toStdString(),
            L10n::string("connection.retry_at", "Localizable", formatRetryTime(retryTime())));
}

TEST_F(PopupViewsTest, LanguagePicker) {
  const auto& languages = LanguagePickerModel::languages();
  // Languages are listed under their own names, as UTF-8 bytes, and these names are also the
  // values the picker reports. The tests below depend on this order.
  ASSERT_EQ(languages,
            (std::vector<std::string>{"English", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
                                      "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9"}));
  const auto none = LanguagePickerModel::make("");
  // With no language chosen, a prompt with an empty value stands before the three languages and is
  // the selected entry.
  ASSERT_EQ(none.entries.size(), 4u);
  EXPECT_EQ(none.entries[0], (LanguagePickerEntry{text("popup.reply_language"), ""}));
  EXPECT_EQ(none.selectedIndex, 0);
  const auto outside = LanguagePickerModel::make("Deutsch");
  // A language outside the list is not lost: it gets an entry of its own at the front and is
  // selected there.
  EXPECT_EQ(outside.entries[0], (LanguagePickerEntry{"Deutsch", "Deutsch"}));
  EXPECT_EQ(outside.selectedIndex, 0);
  const auto english = LanguagePickerModel::make("English");
  // English is already in the list, so neither a prompt nor an extra entry is added.
  EXPECT_EQ(english.entries.size(), 3u);
  EXPECT_EQ(english.selectedIndex, 0);

  std::vector<std::string> chosen;
  TranslationLanguagePicker picker([&](const std::string& name) { chosen.push_back(name); });
  picker.update("", "Language");
  // QComboBox sends activated for a choice by the user, not for an index set in code, so the test
  // emits it itself.
  picker.setCurrentIndex(2);
  Q_EMIT picker.activated(2);
  Q_EMIT picker.activated(0);  // the prompt writes the empty name
  // The prompt takes index 0, so index 2 is the second language, languages[1].
  EXPECT_EQ(chosen, (std::vector<std::string>{languages[1], ""}));
}

// A conversation shown in the popup with the scripted back-end behind it.
class ConversationViewTest : public PopupViewsTest {
 public:
  // The base comes first because it sets up the application and the language. The connection made
  // here can be replaced by a test.
  void SetUp() override {
    PopupViewsTest::SetUp();
    connection = makeConnection(ProviderKind::openRouter);
    establish(*connection);
  }

  // The callbacks read the fixture's members when they are called. A test can therefore change a
  // flag and refresh the view, but the view must not outlive the fixture.
  TranslationPopupView::Binding binding() {
    TranslationPopupView::Binding b;
    b.conversation = fixture.conversation.get();
    b.boundConnection = [this] { return boundConnection(); };
    b.blocked = [this] { return blocked; };
    b.showsOriginalMessage = [this] { return showsOriginal; };
    b.setShowsOriginalMessage = [this](bool open) { showsOriginal = open; };
    b.copied = [this] { return copied; };
    // No focus request is ever pending, so focus plays no part in these tests.
    b.pendingEditorFocus = [] { return std::nullopt; };
    b.consumeFocusRequest = [](std::uint64_t) { return true; };
    b.translate = [this] { fixture.conversation->displayedStore().translate(); };
    b.cancel = [this] { fixture.conversation->cancel(); };
    // Submitting and hiding are only counted. The tests check that a key reaches the session, not
    // what the session does with it.
    b.submitComposer = [this] { ++submits; };
    b.hide = [this] { ++hides; };
    return b;
  }

  // Each call builds a new layout from the current flags. A layout kept in a variable does not
  // change with them, so it has to be asked for again after each step.
  TranslationPopupLayout layout() {
    TranslationPopupInputs inputs{fixture.conversation.get(), boundConnection(), blocked, showsOriginal,
                                  copied};
    return TranslationPopupLayout::make(inputs);
  }

  std::optional<ConnectionPresentation> boundConnection() const {
    // Stands for a popup without a bound connection; the connection object itself is kept, so the
    // flag can be switched back.
    if (!hasConnection) return std::nullopt;
    return ConnectionPresentation::of(*connection);
  }

  testing::ConversationFixture fixture;
  std::unique_ptr<ProviderConnection> connection;
  bool hasConnection = true;
  bool blocked = false;
  bool showsOriginal = false;
  bool copied = false;
  int submits = 0;
  int hides = 0;
};

TEST_F(ConversationViewTest, LayoutTable) {
  using Body = TranslationPopupLayout::Body;
  using Header = TranslationPopupLayout::HeaderAction;
  // Empty source: the hint, only the provider name and close.
  auto empty = layout();
  EXPECT_EQ(empty.body, Body::selectionHint);
  EXPECT_FALSE(empty.showsLanguagePicker);
  EXPECT_EQ(empty.headerAction, Header::none);
  EXPECT_EQ(empty.providerName, "OpenRouter");
  // Blocked with nothing to show: the connection prompt; without a connection no provider name.
  blocked = true;
  hasConnection = false;
  auto prompt = layout();
  EXPECT_EQ(prompt.body, Body::connectionPrompt);
  EXPECT_EQ(prompt.providerName, std::nullopt);
  hasConnection = true;

  Gate gate;
  // The first gate holds the script before any text. The second is a temporary that nobody can
  // open, so after "Hallo" the translation stays unfinished until it is cancelled.
  fixture.repository->enqueueTranslation(
      ScriptedTranslation().pause(gate).text("Hallo").pause(Gate()).succeed());
  blocked = false;
  fixture.receive("Hello");
  fixture.executor.runUntilIdle();
  auto working = layout();
  EXPECT_EQ(working.headerAction, Header::stop);
  EXPECT_EQ(working.statusText, text("popup.translating"));
  // The request is running but no text has come, so there is a status line and no result area yet.
  EXPECT_FALSE(working.showsResult);
  EXPECT_EQ(working.resultMaximumHeight, 160);
  // Blocked while working: still the conversation, without the picker.
  blocked = true;
  EXPECT_EQ(layout().body, Body::conversation);
  EXPECT_FALSE(layout().showsLanguagePicker);
  blocked = false;
  // Opening the gate is not enough: the text arrives when the executor is drained.
  gate.open();
  fixture.executor.runUntilIdle();
  // The first piece of text is enough to show the result; it need not be complete.
  EXPECT_TRUE(layout().showsResult);

  // A failure with a usage limit: the error under the result and the usage link.
  fixture.conversation->cancel();
  // The failing script is queued before translate is called, so that this request meets it.
  fixture.repository->enqueueTranslation(ScriptedTranslation().fail(limited(Kind::usageLimit, retryTime())));
  fixture.conversation->displayedStore().translate();
  fixture.executor.runUntilIdle();
  auto failed = layout();
  EXPECT_TRUE(failed.errorMessage.has_value());
  EXPECT_TRUE(failed.showsUsageLink);
  EXPECT_EQ(failed.headerAction, Header::retry);
  EXPECT_TRUE(failed.retryEnabled);
  hasConnection = false;
  // The error is still there, but without a connection there is no provider whose usage page could
  // be linked.
  EXPECT_FALSE(layout().showsUsageLink);
  hasConnection = true;
  blocked = true;
  EXPECT_EQ(layout().body, Body::conversation);  // an error keeps the conversation
  // The conversation stays readable while blocked, yet a retry would need the connection, so the
  // button is disabled.
  EXPECT_FALSE(layout().retryEnabled);
}

TEST_F(ConversationViewTest, HeightLimitsAndCopyPlacementWithAReply) {
  fixture.repository->enqueueTranslation(ScriptedTranslation().text("Hallo Welt").succeed());
  fixture.receive("Hello world");
  fixture.executor.runUntilIdle();
  // A single finished translation has its copy button in the header. The reply below moves it
  // beside the result.
  EXPECT_EQ(layout().headerAction, TranslationPopupLayout::HeaderAction::copy);
  fixture.repository->enqueueTranslation(ScriptedTranslation().text("Danke!").succeed());
  // The draft is the text that translateReply sends, so it has to be set first.
  fixture.conversation->setComposerDraft("Thanks!");
  fixture.conversation->translateReply();
  fixture.executor.runUntilIdle();
  // The checks that follow describe a reply; without one they would fail for a misleading reason.
  ASSERT_TRUE(fixture.conversation->isShowingReply());
  auto reply = layout();
  EXPECT_EQ(reply.headerAction, TranslationPopupLayout::HeaderAction::none);
  EXPECT_TRUE(reply.showsCopyBesideResult);
  EXPECT_TRUE(reply.showsOriginalPreview);
  EXPECT_EQ(reply.resultMaximumHeight, 160);
  showsOriginal = true;
  // Opening the original message takes room from the result, whose limit drops from 160 to 72.
  EXPECT_EQ(layout().resultMaximumHeight, 72);
  EXPECT_EQ(CopyButtonModel::make(false, true).accessibilityIdentifier, "translation.copy.reply");
  // The first argument says whether the text was just copied and turns the symbol into a check
  // mark. The second selects the identifier used for a reply.
  EXPECT_EQ(CopyButtonModel::make(true, true).symbol, "checkmark");
}

TEST_F(ConversationViewTest, ComposerTable) {
  // A default script answers every request, so each receive below can start a translation without
  // queuing its own.
  fixture.repository->setDefaultTranslation(ScriptedTranslation().text("Hallo").succeed());
  // Editable text can be replaced in place, so the composer offers to refine the translation.
  // Read-only text, further down, turns it into a reply.
  fixture.receive("Hello", SelectionTextKind::editable);
  fixture.executor.runUntilIdle();
  auto refinement = ComposerModel::make(*fixture.conversation, false);
  EXPECT_FALSE(refinement.isReplyMode);
  EXPECT_FALSE(refinement.showsReplyLanguagePicker);
  EXPECT_EQ(refinement.placeholder, text("popup.refinement_placeholder"));
  fixture.receive("Hello", SelectionTextKind::readOnly);
  fixture.executor.runUntilIdle();
  // Blanks count as typed text for the placeholder, which disappears, but not for sending, which
  // stays disabled.
  fixture.conversation->setComposerDraft("   ");
  auto spaces = ComposerModel::make(*fixture.conversation, false);
  EXPECT_TRUE(spaces.isReplyMode);
  EXPECT_TRUE(spaces.showsReplyLanguagePicker);
  EXPECT_FALSE(spaces.showsPlaceholder);
  EXPECT_FALSE(spaces.sendEnabled);
  fixture.conversation->setComposerDraft("Thanks");
  EXPECT_TRUE(ComposerModel::make(*fixture.conversation, false).sendEnabled);
  // The draft is the same as in the line before; the flag alone disables sending.
  EXPECT_FALSE(ComposerModel::make(*fixture.conversation, true).sendEnabled);
  fixture.receive("Hello", SelectionTextKind::unknown);
  // When it is unknown whether the text can be edited, the user may choose the mode. The choice is
  // there before the new translation has run, as the executor is not drained here.
  EXPECT_TRUE(ComposerModel::make(*fixture.conversation, false).allowsModeChoice);
}

TEST_F(ConversationViewTest, ReturnInTheEditorReachesTheSessionEvenWhenSendIsDisabled) {
  fixture.repository->setDefaultTranslation(ScriptedTranslation().text("Hallo").succeed());
  fixture.receive("Hello");
  fixture.executor.runUntilIdle();
  // Blocking disables the send button but not the Return key. The view passes the key on and
  // leaves the decision to the session.
  blocked = true;
  TranslationPopupView view(binding());
  view.refresh();
  EXPECT_FALSE(view.sendButton()->isEnabled());
  QTest::keyClick(view.editor(), Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  QTest::keyClick(view.editor(), Qt::Key_Escape);
  EXPECT_EQ(hides, 1);
}

// Pictures of every state a user meets, in English and in Arabic.
class PopupPicturesTest : public ConversationViewTest, public ::testing::WithParamInterface<const char*> {
 public:
  void SetUp() override {
    ConversationViewTest::SetUp();
    // The base has just set English, so the test's own language must be set after it.
    testing::useInterfaceLanguage(GetParam());
    // The direction set here applies to the whole application, so TearDown puts it back to left to
    // right for the tests that follow.
    QApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  }
  void TearDown() override {
    QApplication::setLayoutDirection(Qt::LeftToRight);
    ConversationViewTest::TearDown();
  }
  // The language is part of the file name, as in "conversation-hint-ar". Without it the second run
  // would overwrite the pictures of the first.
  std::string name(const std::string& state) { return state + "-" + GetParam(); }
  QImage conversationPicture(const std::string& state) {
    // A new view for each picture reads the flags afresh and keeps nothing from the state before.
    auto* view = new TranslationPopupView(binding());
    QImage image = testing::renderInPanel(view, name(state));
    // renderInPanel returns the view to its earlier parent, here none, so it has to be deleted by
    // hand.
    delete view;
    return image;
  }
};

TEST_P(PopupPicturesTest, Notices) {
  auto* reading = new SelectionNoticeView(std::nullopt, {});
  // The tests check that an image was made, not how it looks; the saved file is there for a person
  // to judge.
  EXPECT_FALSE(testing::renderInPanel(reading, name("notice-reading")).isNull());
  delete reading;
  auto* permission = new SelectionNoticeView(SelectionIssue::Kind::permissionRequired, {});
  EXPECT_FALSE(testing::renderInPanel(permission, name("notice-permission")).isNull());
  delete permission;
  auto* closed = new SelectionNoticeView(SelectionIssue::sourceClosed(), {});
  EXPECT_FALSE(testing::renderInPanel(closed, name("notice-source-closed")).isNull());
  delete closed;
}

TEST_P(PopupPicturesTest, Conversation) {
  // Nothing has been received yet, so this is the hint shown for an empty source.
  conversationPicture("conversation-hint");
  Gate first;
  Gate second;
  const std::string source =
      "Could you send me the report by Friday? The numbers for the third quarter are still missing.";
  // Each gate ends one stage. Nothing has arrived before the first, one sentence stands before the
  // second, and the whole text is there after it.
  fixture.repository->enqueueTranslation(ScriptedTranslation()
                                             .pause(first)
                                             .text("Könnten Sie mir den Bericht bis Freitag schicken? ")
                                             .pause(second)
                                             .text("Die Zahlen für das dritte Quartal fehlen noch.")
                                             .succeed());
  fixture.receive(source);
  fixture.executor.runUntilIdle();
  conversationPicture("conversation-translating");
  first.open();
  fixture.executor.runUntilIdle();
  conversationPicture("conversation-streaming");
  second.open();
  fixture.executor.runUntilIdle();
  conversationPicture("conversation-completed");
  copied = true;
  conversationPicture("conversation-copied");
  // The flag would otherwise put the check mark into the later pictures as well.
  copied = false;

  fixture.repository->enqueueTranslation(ScriptedTranslation().fail(limited(Kind::usageLimit, retryTime())));
  fixture.conversation->displayedStore().translate();
  fixture.executor.runUntilIdle();
  conversationPicture("conversation-failed-usage");

  // The failure is followed by a successful run, so that the reply starts from a finished
  // translation and not from an error.
  fixture.repository->enqueueTranslation(
      ScriptedTranslation().text("Könnten Sie mir den Bericht bis Freitag schicken?").succeed());
  fixture.conversation->displayedStore().translate();
  fixture.executor.runUntilIdle();
  fixture.repository->enqueueTranslation(
      ScriptedTranslation().text("Ja, ich schicke ihn morgen früh.").succeed());
  fixture.conversation->setComposerDraft("Yes, I will send it tomorrow morning.");
  fixture.conversation->translateReply();
  fixture.executor.runUntilIdle();
  showsOriginal = true;
  // This draft is set after the reply was translated, so the picture shows the reply together with
  // the next message being typed.
  fixture.conversation->setComposerDraft("Thanks again");
  conversationPicture("conversation-reply-original-open");
}

TEST_P(PopupPicturesTest, ConnectionStates) {
  // The last argument keeps the translation from starting. With a text but no result or error,
  // blocking the popup brings up the connection prompt.
  fixture.receive("Hello", SelectionTextKind::readOnly, false);
  blocked = true;
  struct State {
    const char* name;
    std::function<void(ProviderConnection&)> arrange;
  };
  const std::vector<State> states = {
      {"connection-restoring",
       [](ProviderConnection& c) {
         c.setPhase(ProviderConnectionPhase::restoring);
         c.setError(std::make_exception_ptr(ProviderFailure::plain(Kind::unavailable)));
       }},
      {"connection-rate-limited",
       [](ProviderConnection& c) { c.setConnectionRestriction(limited(Kind::usageLimit, retryTime())); }},
      {"connection-plan-notice", [](ProviderConnection& c) { c.setRequiresPlanNotice(true); }},
      {"connection-setup", [](ProviderConnection& c) { c.setPhase(ProviderConnectionPhase::disconnected); }},
  };
  for (const auto& state : states) {
    // The plan notice belongs to ChatGPT, so that state needs its provider. Turning the name into
    // a std::string makes the comparison go by characters and not by pointer.
    connection =
        makeConnection(state.name == std::string("connection-plan-notice") ? ProviderKind::chatGPT
                                                                           : ProviderKind::openRouter);
    // Comes before arrange, because some states set a different phase over the connected one.
    establish(*connection);
    state.arrange(*connection);
    conversationPicture(state.name);
  }
}

// A long answer without a line break, while it streams and once complete: whole lines at the popup's
// width, the scroll bar, and the copy button beside the result.
TEST_P(PopupPicturesTest, LongParagraph) {
  // Mixes Korean with brackets, digits and commas in one run, so that the wrapping has to deal
  // with several kinds of characters, also in the right-to-left interface.
  const std::string sentence = "[한국어] 3분기 수치는 아직 없습니다, 2024년과 2023년 모두. ";
  Gate rest;
  ScriptedTranslation script;
  for (int i = 0; i < 400; ++i) {
    // The pause is added before piece 200, counted from 0, so exactly half of the 400 sentences
    // are on screen in the streaming picture.
    if (i == 200) script.pause(rest);
    script.text(sentence);
  }
  fixture.repository->enqueueTranslation(script.succeed());
  fixture.receive("The numbers for the third quarter are still missing, for 2024 and 2023 alike.");
  fixture.executor.runUntilIdle();
  conversationPicture("conversation-long-paragraph-streaming");
  rest.open();
  fixture.executor.runUntilIdle();
  // Stops the test if the script has not finished; otherwise a half-done text would be saved under
  // the name of the completed one.
  ASSERT_TRUE(fixture.conversation->displayedStore().hasCompletedTranslation());
  conversationPicture("conversation-long-paragraph-completed");
}

// Runs each picture test twice, once per language. The value reaches the fixture through GetParam.
INSTANTIATE_TEST_SUITE_P(Languages, PopupPicturesTest, ::testing::Values("en", "ar"));

}  // namespace
}  // namespace glossweave
