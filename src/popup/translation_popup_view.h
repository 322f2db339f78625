#pragma once

// One conversation in the popup: the header row (language, provider, stop, copy or retry, close), then
// the connection prompt, the selection hint, or the conversation itself (the original message above a
// reply, the streamed result, the status or error line with the usage link, and the composer). It
// keeps no state of its own: it reads the conversation and its stores whenever they change, and its
// connection whenever it refreshes (its owner refreshes it when the connection changes); every action
// leaves through the callbacks of `Binding`, which the session provides for the presentation the view
// belongs to.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/observable.h"
#include "core/domain/translation_composer_mode.h"
#include "popup/connection_view.h"
#include "popup/popup_view_models.h"

class QLabel;
class QComboBox;
class QFrame;
class QPushButton;

namespace glossweave {

class BusyIndicator;
class PlainTextEditor;
class SettingsDisclosure;
class SymbolButton;
class TranslationConversation;
class TranslationLanguagePicker;
class TranslationResultView;

class TranslationPopupView : public QWidget {
  Q_OBJECT

 public:
  struct Binding {
    // The conversation shown; must outlive the view.
    TranslationConversation* conversation = nullptr;
    // The conversation's connection, when there is one.
    std::function<std::optional<ConnectionPresentation>()> boundConnection;
    // Whether that connection cannot translate now.
    std::function<bool()> blocked;
    // The context's state: the original message open above a reply, the copied flag, the pending
    // editor focus request, and taking that request.
    std::function<bool()> showsOriginalMessage;
    std::function<void(bool)> setShowsOriginalMessage;
    std::function<bool()> copied;
    std::function<std::optional<std::uint64_t>()> pendingEditorFocus;
    std::function<bool(std::uint64_t)> consumeFocusRequest;
    // The conversation's actions for this presentation.
    std::function<void()> translate;
    std::function<void(const std::string&)> setLanguage;
    std::function<void()> cancel;
    std::function<void()> copy;
    std::function<void()> hide;
    std::function<void()> submitComposer;
    std::function<void(TranslationComposerMode)> setUnclassifiedMode;
    std::function<void(std::optional<std::string>)> setReplyLanguage;
    // The connection prompt's actions.
    ConnectionView::Actions connection;
  };

  explicit TranslationPopupView(Binding binding, QWidget* parent = nullptr);

  // Reads everything again; called on every change of what the view observes, and by the owner when
  // state it cannot observe changed (the connection, the context's flags, the interface language).
  void refresh();
  // The busy indicators stand still and the original message's section opens and closes without
  // turning its chevron when the desktop asks for reduced motion.
  void setReducedMotion(bool reduced);

  const TranslationPopupLayout& layoutModel() const { return layout_; }
  TranslationResultView* resultView() const { return result_; }
  PlainTextEditor* editor() const { return editor_; }
  QPushButton* usageLink() const { return usageLink_; }
  SymbolButton* sendButton() const { return send_; }
  SymbolButton* headerCopyButton() const { return headerCopy_; }
  SymbolButton* retryButton() const { return retry_; }
  ConnectionView* connectionView() const { return connectionView_; }
  SettingsDisclosure* originalPreview() const { return preview_; }
  BusyIndicator* headerProgress() const { return headerProgress_; }
  QLabel* statusLabel() const { return status_; }

 private:
  void observe();
  void refreshComposer();

  Binding binding_;
  TranslationPopupLayout layout_;
  bool reducedMotion_ = false;
  Subscription conversationSubscription_;

  // Header.
  TranslationLanguagePicker* targetPicker_;
  QLabel* providerLabel_;
  BusyIndicator* headerProgress_;
  SymbolButton* stop_;
  SymbolButton* headerCopy_;
  SymbolButton* retry_;
  SymbolButton* close_;
  // Bodies.
  QWidget* promptHolder_;
  ConnectionView* connectionView_ = nullptr;
  QWidget* hint_;
  QLabel* hintTitle_;
  QLabel* hintDetail_;
  QWidget* conversationBody_;
  SettingsDisclosure* preview_;
  TranslationResultView* previewResult_;
  QWidget* resultRow_;
  TranslationResultView* result_;
  SymbolButton* resultCopy_;
  QLabel* status_;
  QLabel* error_;
  QPushButton* usageLink_;
  // Composer.
  QComboBox* modePicker_;
  QLabel* modeLabel_;
  QLabel* replyArrow_;
  TranslationLanguagePicker* replyPicker_;
  PlainTextEditor* editor_;
  SymbolButton* send_;
};

}  // namespace glossweave
