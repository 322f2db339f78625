#pragma once

// What each popup view shows, decided from the observable state it reads, with every text looked up
// at evaluation time in the interface language. The widgets only draw these.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/provider_failure.h"
#include "core/domain/translation_composer_mode.h"
#include "selection/selection_model.h"
#include "session/connection_presentation.h"

namespace glossweave {

class TranslationConversation;
class TranslationStore;

// The fixed, unlocalised name of a provider: "ChatGPT", "OpenRouter", "Ollama Cloud".
std::string providerDisplayName(ProviderKind kind);

// A selection notice: still reading (no issue) or why reading failed.
struct SelectionNoticeModel {
  bool showsProgress = false;
  std::string title;
  std::optional<std::string> detail;
  bool showsPermissionButton = false;
  std::string permissionButtonTitle;
  std::string closeHelp;
  std::string closeAccessibility;

  static SelectionNoticeModel make(const std::optional<SelectionIssue>& issue);
};

// A language menu: the prompt entry while nothing is chosen, a chosen name outside the supported
// languages as the first entry, then the supported languages' native names in manifest order.
struct LanguagePickerEntry {
  std::string title;
  std::string tag;  // what choosing it writes
  friend bool operator==(const LanguagePickerEntry&, const LanguagePickerEntry&) = default;
};

struct LanguagePickerModel {
  std::vector<LanguagePickerEntry> entries;
  int selectedIndex = 0;

  static LanguagePickerModel make(const std::string& selection);
  // The supported languages' native names, read once per run.
  static const std::vector<std::string>& languages();
};

// The connection prompt: why a connection cannot translate and the one action that helps.
struct ConnectionViewModel {
  enum class State { restoring, rateLimited, planNotice, setupNeeded };
  enum class Action { none, openUsage, dismissPlanNotice, openSettings };

  State state = State::setupNeeded;
  std::string title;
  std::optional<std::string> detail;  // the retry time line or the plan notice text
  Action action = Action::none;
  std::string actionTitle;
  std::optional<std::string> errorLine;

  static ConnectionViewModel make(const ConnectionPresentation& connection);
};

// The retry time as a time of day (hours, minutes, seconds) in the interface locale.
std::string formatRetryTime(std::chrono::system_clock::time_point time);

// The conversation layout of the popup for one render.
struct TranslationPopupInputs {
  const TranslationConversation* conversation = nullptr;
  // The conversation's connection, when there is one.
  std::optional<ConnectionPresentation> boundConnection;
  // Whether the connection cannot translate now (none, or something stops a translation on it).
  bool blocked = false;
  bool showsOriginalMessage = false;
  bool copied = false;
};

struct TranslationPopupLayout {
  enum class Body { connectionPrompt, selectionHint, conversation };
  enum class HeaderAction { none, stop, copy, retry };

  // Header row.
  bool showsLanguagePicker = false;
  std::optional<std::string> providerName;
  HeaderAction headerAction = HeaderAction::none;
  bool retryEnabled = false;

  Body body = Body::conversation;
  // Conversation body.
  bool showsOriginalPreview = false;
  bool showsResult = false;
  double resultMaximumHeight = 160;
  bool showsCopyBesideResult = false;
  std::optional<std::string> statusText;  // "popup.translating" or "popup.start_translation"
  std::optional<std::string> errorMessage;
  bool showsUsageLink = false;

  static TranslationPopupLayout make(const TranslationPopupInputs& inputs);
};

// The texts and states of the copy button.
struct CopyButtonModel {
  std::string symbol;  // "checkmark" or "doc.on.doc"
  std::string help;
  std::string accessibilityLabel;
  std::string accessibilityIdentifier;
  static CopyButtonModel make(bool copied, bool showsReply);
};

// The composer under a conversation.
struct ComposerModel {
  bool isReplyMode = true;
  bool allowsModeChoice = false;
  std::string modeLabel;
  bool showsReplyLanguagePicker = false;
  std::string replyLanguage;  // empty when none
  bool showsPlaceholder = false;
  std::string placeholder;
  std::string editorAccessibility;
  bool sendEnabled = false;
  std::string sendHelp;
  std::string sendAccessibility;

  static ComposerModel make(const TranslationConversation& conversation, bool blocked);
};

// The original message shown above a reply: its translation, or its source while untranslated.
struct OriginalPreviewModel {
  std::string title;
  std::string text;
  bool isComplete = true;
  static OriginalPreviewModel make(const TranslationConversation& conversation);
};

}  // namespace glossweave
