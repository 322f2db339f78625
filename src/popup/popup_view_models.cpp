/*
 * Builds the values the popup's views show from the connection, conversation and store state. Each
 * make() starts from a default model, fills in what the case calls for and leaves its inputs
 * unchanged. The models hold finished texts and flags, so they have to be made again when the
 * state or the language changes.
 */
#include "popup/popup_view_models.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "core/translation/translation_conversation.h"
#include "core/translation/translation_store.h"
#include "localization/l10n.h"

namespace glossweave {

std::string providerDisplayName(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::chatGPT:
      return "ChatGPT";
    case ProviderKind::openRouter:
      return "OpenRouter";
    case ProviderKind::ollamaCloud:
      return "Ollama Cloud";
  }
  // Reached when the kind matches no case; the name is then empty.
  return {};
}

// A missing issue is taken to mean that the selection is still being read, so closing is described
// as cancelling the read.
SelectionNoticeModel SelectionNoticeModel::make(const std::optional<SelectionIssue>& issue) {
  SelectionNoticeModel model;
  model.closeAccessibility = L10n::string("popup.close_accessibility");
  if (!issue) {
    model.showsProgress = true;
    model.title = L10n::string("popup.reading");
    model.closeHelp = L10n::string("popup.cancel_read");
    return model;
  }
  model.title = issue->title();
  model.detail = issue->detail();
  // The desktop's settings help only when their switch is what keeps accessibility off.
  model.showsPermissionButton =
      issue->kind() == SelectionIssue::Kind::permissionRequired && !issue->accessibilityReason();
  if (model.showsPermissionButton) model.permissionButtonTitle = L10n::string("popup.open_permission");
  model.closeHelp = L10n::string("common.close_shortcut");
  return model;
}

// Built once, on the first call, so the returned reference stays valid and the order stays fixed
// while the program runs.
const std::vector<std::string>& LanguagePickerModel::languages() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> result;
    for (const SupportedLanguage& language : L10n::supportedLanguages())
      result.push_back(language.nativeName);
    return result;
  }();
  return names;
}

// Makes sure the selection always has an entry to point at. An empty selection gets a prompt entry
// with an empty tag, and a name outside the list gets an entry of its own; both come first, at
// index 0. A listed name adds nothing: the third language has index 2.
LanguagePickerModel LanguagePickerModel::make(const std::string& selection) {
  LanguagePickerModel model;
  const auto& names = languages();
  if (selection.empty()) {
    model.entries.push_back({L10n::string("popup.reply_language"), ""});
  } else if (std::find(names.begin(), names.end(), selection) == names.end()) {
    model.entries.push_back({selection, selection});
  }
  for (const std::string& name : names) model.entries.push_back({name, name});
  for (std::size_t i = 0; i < model.entries.size(); ++i)
    if (model.entries[i].tag == selection) model.selectedIndex = static_cast<int>(i);
  return model;
}

std::string formatRetryTime(std::chrono::system_clock::time_point time) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, L10n::locale()));
  if (!format) return {};
  // ICU takes its dates as a double of milliseconds since the epoch, so 1.5 seconds after it is
  // passed as 1500.
  const double millis = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
  icu::UnicodeString text;
  format->format(millis, text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

// The cases are tried in order and the first that fits wins: restoring, a failure with a retry
// time, the plan notice, then setup. The error line is set before them, so every state carries it.
ConnectionViewModel ConnectionViewModel::make(const ConnectionPresentation& connection) {
  ConnectionViewModel model;
  model.errorLine = connection.errorMessage;
  if (connection.isRestoring) {
    model.state = State::restoring;
    model.title = L10n::string("connection.checking");
    return model;
  }
  // A failure without a retry time does not stop here; it falls through to the plan notice or
  // setup.
  if (const std::optional<ProviderFailure>& failure = connection.retryFailure;
      failure && failure->retryAt()) {
    model.state = State::rateLimited;
    model.title = failure->localizedDescription();
    model.detail = L10n::string("connection.retry_at", "Localizable", formatRetryTime(*failure->retryAt()));
    if (failure->requiresUsageReview()) {
      model.action = Action::openUsage;
      model.actionTitle = L10n::string("usage.open_service");
    }
    return model;
  }
  if (connection.requiresPlanNotice) {
    model.state = State::planNotice;
    model.title = L10n::string("connection.chatgpt_notice_title");
    model.detail = L10n::string("connection.chatgpt_notice");
    model.action = Action::dismissPlanNotice;
    model.actionTitle = L10n::string("common.continue");
    return model;
  }
  model.state = State::setupNeeded;
  // With an established identity only the model is left to choose; otherwise the title names the
  // provider to connect.
  model.title =
      connection.hasEstablishedIdentity
          ? L10n::string("connection.select_model")
          : L10n::string("connection.provider_required", "Localizable", providerDisplayName(connection.kind));
  model.action = Action::openSettings;
  model.actionTitle = L10n::string("connection.model_settings");
  return model;
}

// inputs.conversation must be set, as it is dereferenced at once. The picker, provider name and
// header action are decided before the early returns, so they also hold when the body is the
// connection prompt.
TranslationPopupLayout TranslationPopupLayout::make(const TranslationPopupInputs& inputs) {
  TranslationPopupLayout layout;
  const TranslationConversation& conversation = *inputs.conversation;
  const TranslationStore& store = conversation.displayedStore();
  const bool hasSource = !store.sourceText().empty();
  const bool showsReply = conversation.isShowingReply();
  layout.errorMessage = store.errorMessage();

  layout.showsLanguagePicker = !inputs.blocked && hasSource;
  if (inputs.boundConnection) layout.providerName = providerDisplayName(inputs.boundConnection->kind);
  if (hasSource) {
    // Running work comes first, so stop is offered even if a translation had been completed
    // before. A completed reply gets no header action because its copy button sits beside the
    // result.
    if (store.isWorking()) {
      layout.headerAction = HeaderAction::stop;
    } else if (store.hasCompletedTranslation()) {
      layout.headerAction = showsReply ? HeaderAction::none : HeaderAction::copy;
    } else {
      layout.headerAction = HeaderAction::retry;
      // While blocked, retry stays in the header but is disabled.
      layout.retryEnabled = !inputs.blocked;
    }
  }

  // Being blocked replaces the conversation only when there is nothing to lose: existing text,
  // running work or an error message keeps it on show. This comes before the source check, so a
  // blocked popup without a source shows the prompt and not the hint.
  if (inputs.blocked && store.translatedText().empty() && !store.isWorking() && !layout.errorMessage) {
    layout.body = Body::connectionPrompt;
    return layout;
  }
  if (!hasSource) {
    layout.body = Body::selectionHint;
    return layout;
  }
  layout.body = Body::conversation;
  layout.showsOriginalPreview = showsReply;
  const bool originalOpen = showsReply && inputs.showsOriginalMessage;
  // An open original and an error line both take room from the result: 160 drops to 112 with an
  // error, 72 with the original open, and 48 with both.
  layout.resultMaximumHeight =
      originalOpen ? (layout.errorMessage ? 48 : 72) : (layout.errorMessage ? 112 : 160);
  if (!store.translatedText().empty()) {
    layout.showsResult = true;
    layout.showsCopyBesideResult = showsReply && store.hasCompletedTranslation() && !store.isWorking();
  } else if (!layout.errorMessage) {
    // With no text and an error, neither a result nor a status is set, and the error stands alone.
    layout.statusText = L10n::string(store.isWorking() ? "popup.translating" : "popup.start_translation");
  }
  const auto& failure = store.providerFailure();
  // The link needs a bound connection as well as an error that calls for a usage review.
  layout.showsUsageLink =
      layout.errorMessage && failure && failure->requiresUsageReview() && inputs.boundConnection.has_value();
  return layout;
}

CopyButtonModel CopyButtonModel::make(bool copied, bool showsReply) {
  CopyButtonModel model;
  model.symbol = copied ? "checkmark" : "doc.on.doc";
  model.help = L10n::string(copied ? "popup.copied" : "popup.copy_shortcut");
  model.accessibilityLabel = L10n::string(copied ? "popup.copied" : "popup.copy");
  // Depends on showsReply alone, so the identifier stays the same while the button switches to its
  // copied look and back.
  model.accessibilityIdentifier = showsReply ? "translation.copy.reply" : "translation.copy.original";
  return model;
}

ComposerModel ComposerModel::make(const TranslationConversation& conversation, bool blocked) {
  ComposerModel model;
  model.isReplyMode = conversation.composerMode() == TranslationComposerMode::reply;
  const bool reply = model.isReplyMode;
  model.allowsModeChoice = conversation.allowsModeChoice();
  model.modeLabel = L10n::string(reply ? "popup.composer_reply" : "popup.composer_refinement");
  // The reply language can be picked only until the reply is shown.
  model.showsReplyLanguagePicker = reply && !conversation.isShowingReply();
  // No target becomes the empty string, the same tag LanguagePickerModel gives its prompt entry.
  model.replyLanguage = conversation.replyTargetLanguage().value_or("");
  model.showsPlaceholder = conversation.composerDraft().empty();
  model.placeholder = L10n::string(reply ? "popup.reply_placeholder" : "popup.refinement_placeholder");
  model.editorAccessibility =
      L10n::string(reply ? "popup.reply_accessibility" : "popup.refinement_accessibility");
  // Being blocked disables sending whatever the draft holds.
  model.sendEnabled = !blocked && conversation.canSubmitComposer();
  model.sendHelp = L10n::string(reply ? "popup.translate_reply" : "popup.send_shortcut");
  model.sendAccessibility = L10n::string(reply ? "popup.translate_reply" : "popup.send");
  return model;
}

OriginalPreviewModel OriginalPreviewModel::make(const TranslationConversation& conversation) {
  const TranslationStore& original = conversation.original();
  OriginalPreviewModel model;
  model.title = L10n::string("popup.read_message");
  // The source text stands in until the first translated text arrives.
  model.text = original.translatedText().empty() ? original.sourceText() : original.translatedText();
  // Says only that no work is running, whatever the outcome was.
  model.isComplete = !original.isWorking();
  return model;
}

}  // namespace glossweave
