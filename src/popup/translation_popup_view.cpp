/*
 * Builds the widgets of one conversation's popup once and from then on only shows, hides and
 * refills them. The constructor wires buttons, pickers and editor to the callbacks in `binding_`,
 * subscribes to the conversation and runs the first refresh. A refresh gathers the connection, the
 * context's flags and the conversation into one inputs value, has the layout model decide what is
 * visible, and copies texts and states into the widgets. User actions go the other way, out
 * through the callbacks, and show up here only when a later refresh reads their effect. The
 * conversation is dereferenced without a check while refreshing, so a binding has to carry one.
 */
#include "popup/translation_popup_view.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/translation/translation_conversation.h"
#include "core/translation/translation_store.h"
#include "localization/l10n.h"
#include "popup/busy_indicator.h"
#include "popup/plain_text_editor.h"
#include "popup/popup_widget_style.h"
#include "popup/translation_language_picker.h"
#include "popup/translation_result_view.h"
#include "widgets/combo_box.h"
#include "widgets/popup_symbol.h"
#include "widgets/settings_disclosure.h"

namespace glossweave {

namespace {
QString text(const std::string& value) {
  return QString::fromStdString(value);
}

// Looks the key up at each call and keeps nothing, so texts set during a refresh follow a changed
// interface language, while a text set only in the constructor would stay in the old one.
QString localized(std::string_view key) {
  return QString::fromStdString(L10n::string(key));
}

// The small arrow between the mode and the reply language.
class ArrowLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The label carries no text to measure, so it states the size its drawing needs; the 12 matches
  // the width of the rectangle painted below.
  QSize sizeHint() const override { return QSize(12, 12); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor color = palette().color(QPalette::WindowText);
    color.setAlphaF(0.4f);
    // Mirrors the drawing about the label's middle: x becomes width - x, so in a label 12 wide a
    // point at 3 lands at 9. The translation has to come first, or the flipped arrow would fall
    // left of the label and be clipped.
    if (layoutDirection() == Qt::RightToLeft) {
      painter.translate(width(), 0);
      painter.scale(-1, 1);
    }
    drawPopupSymbol(painter, PopupSymbol::arrowForward, QRectF(0, 0, 12, height()), color);
  }
};

// The conversation's column: the panel's width less the padding on both sides.
constexpr int kContentWidth = 340 - 2 * 12;

// Layouts ask a plain widget for its height at a given width only when its size policy says so.
// sizePolicy() returns a copy, which is why the changed policy is set back.
void setHeightForWidth(QWidget* widget) {
  QSizePolicy policy = widget->sizePolicy();
  policy.setHeightForWidth(true);
  widget->setSizePolicy(policy);
}
}  // namespace

// Creates the full widget tree, including parts that are hidden for now; only the connection view
// is made later, when a refresh finds a connection. Pointers to the other widgets can therefore be
// used without null checks after construction.
TranslationPopupView::TranslationPopupView(Binding binding, QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)) {
  auto* column = new QVBoxLayout(this);
  // The left and right margins are the padding that `kContentWidth` subtracts: 340 - 2 * 12 = 316.
  // Change both together, or error messages are elided for a width the column does not have.
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);

  // Header row.
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  targetPicker_ = new TranslationLanguagePicker(
      [this](const std::string& name) {
        if (binding_.setLanguage) binding_.setLanguage(name);
      },
      this);
  providerLabel_ = new QLabel(this);
  providerLabel_->setFont(popupFont(10));
  setSecondaryStyle(providerLabel_);
  headerProgress_ = new BusyIndicator(12, this);
  stop_ = new SymbolButton(PopupSymbol::stopFill, 10, 20, this);
  headerCopy_ = new SymbolButton(PopupSymbol::docOnDoc, 12, 20, this);
  retry_ = new SymbolButton(PopupSymbol::arrowClockwise, 12, 20, this);
  close_ = new SymbolButton(PopupSymbol::xmark, 11, 20, this);
  header->addWidget(targetPicker_);
  header->addWidget(providerLabel_);
  header->addStretch(1);
  header->addWidget(headerProgress_);
  header->addWidget(stop_);
  header->addWidget(headerCopy_);
  header->addWidget(retry_);
  header->addWidget(close_);
  column->addLayout(header);
  // Callbacks in the binding may be left empty, and calling an empty std::function throws, so the
  // handlers test theirs first; a button without a callback does nothing.
  connect(stop_, &QAbstractButton::clicked, this, [this] {
    if (binding_.cancel) binding_.cancel();
  });
  connect(headerCopy_, &QAbstractButton::clicked, this, [this] {
    if (binding_.copy) binding_.copy();
  });
  connect(retry_, &QAbstractButton::clicked, this, [this] {
    if (binding_.translate) binding_.translate();
  });
  connect(close_, &QAbstractButton::clicked, this, [this] {
    if (binding_.hide) binding_.hide();
  });

  // Connection prompt.
  promptHolder_ = new QWidget(this);
  // Stays empty until refresh() puts a connection view into this layout; a holder of its own keeps
  // the prompt's place in the column above the hint and the conversation.
  auto* promptLayout = new QVBoxLayout(promptHolder_);
  promptLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(promptHolder_);

  // Selection hint.
  hint_ = new QWidget(this);
  auto* hintLayout = new QVBoxLayout(hint_);
  hintLayout->setContentsMargins(0, 0, 0, 0);
  hintLayout->setSpacing(4);
  hintTitle_ = new QLabel(hint_);
  hintTitle_->setFont(popupFont(13, QFont::Medium));
  hintDetail_ = new QLabel(hint_);
  hintDetail_->setFont(popupFont(12));
  hintDetail_->setWordWrap(true);
  setSecondaryStyle(hintDetail_);
  hintLayout->addWidget(hintTitle_);
  hintLayout->addWidget(hintDetail_);
  column->addWidget(hint_);

  // Conversation.
  conversationBody_ = new QWidget(this);
  auto* body = new QVBoxLayout(conversationBody_);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(8);
  auto* previewContent = new QWidget;
  auto* previewLayout = new QVBoxLayout(previewContent);
  previewLayout->setContentsMargins(0, 4, 0, 0);
  previewResult_ = new TranslationResultView(previewContent);
  setHeightForWidth(previewResult_);
  previewLayout->addWidget(previewResult_);
  // The open state lives behind the binding, not here: one callback reads it and the other writes
  // it. The write is followed by a full refresh because the flag is also an input of the layout,
  // and nothing else here would report the change.
  preview_ = new SettingsDisclosure(
      QString(), previewContent,
      [this] { return binding_.showsOriginalMessage && binding_.showsOriginalMessage(); },
      [this](bool open) {
        if (binding_.setShowsOriginalMessage) binding_.setShowsOriginalMessage(open);
        refresh();
      },
      conversationBody_);
  preview_->setFont(popupFont(11));
  setSecondaryStyle(preview_->header());
  body->addWidget(preview_);

  resultRow_ = new QWidget(conversationBody_);
  auto* resultLayout = new QHBoxLayout(resultRow_);
  resultLayout->setContentsMargins(0, 0, 0, 0);
  resultLayout->setSpacing(6);
  result_ = new TranslationResultView(resultRow_);
  setHeightForWidth(result_);
  resultCopy_ = new SymbolButton(PopupSymbol::docOnDoc, 12, 20, resultRow_);
  connect(resultCopy_, &QAbstractButton::clicked, this, [this] {
    if (binding_.copy) binding_.copy();
  });
  // The stretch gives the text the row's spare width, and the top alignment keeps the copy button
  // beside the first line while a streamed answer grows downwards.
  resultLayout->addWidget(result_, 1, Qt::AlignTop);
  resultLayout->addWidget(resultCopy_, 0, Qt::AlignTop);
  body->addWidget(resultRow_);

  status_ = new QLabel(conversationBody_);
  status_->setFont(popupFont(13));
  status_->setMinimumHeight(24);
  setSecondaryStyle(status_);
  body->addWidget(status_);
  error_ = new QLabel(conversationBody_);
  error_->setFont(popupFont(11));
  error_->setWordWrap(true);
  setSecondaryStyle(error_);
  body->addWidget(error_);
  usageLink_ = new QPushButton(conversationBody_);
  usageLink_->setFlat(true);
  usageLink_->setFont(popupFont(11));
  usageLink_->setCursor(Qt::PointingHandCursor);
  usageLink_->setStyleSheet(
      "QPushButton { border: none; padding: 0; color: palette(link); text-align: left; }");
  // The connection is read at the click, not captured when the link was made, so the page opened
  // belongs to the connection bound now; if it has gone meanwhile, the click does nothing.
  connect(usageLink_, &QPushButton::clicked, this, [this] {
    const std::optional<ConnectionPresentation> connection =
        binding_.boundConnection ? binding_.boundConnection() : std::nullopt;
    if (connection && binding_.connection.openUsage) binding_.connection.openUsage(connection->kind);
  });
  body->addWidget(usageLink_, 0, Qt::AlignLeading);
  auto* divider = new QFrame(conversationBody_);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  setSecondaryStyle(divider, 3);
  body->addWidget(divider);

  // Composer: the mode line, then the editor and the send button.
  auto* composer = new QVBoxLayout;
  composer->setSpacing(0);
  auto* modeLine = new QHBoxLayout;
  modeLine->setSpacing(6);
  modePicker_ = new ComboBox(conversationBody_);
  modePicker_->setFont(popupFont(11));
  modePicker_->setFrame(false);
  modePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // `activated` reports choices by the user only. With currentIndexChanged, the setCurrentIndex()
  // in refreshComposer() would be sent back as if the user had picked a mode. Index 1 means
  // refinement because refreshComposer() fills the titles in the order reply, refinement.
  connect(modePicker_, &QComboBox::activated, this, [this](int index) {
    if (binding_.setUnclassifiedMode)
      binding_.setUnclassifiedMode(index == 1 ? TranslationComposerMode::refinement
                                              : TranslationComposerMode::reply);
  });
  modeLabel_ = new QLabel(conversationBody_);
  modeLabel_->setFont(popupFont(11));
  setSecondaryStyle(modeLabel_);
  replyArrow_ = new ArrowLabel(conversationBody_);
  // An empty name from the picker stands for no fixed language and is passed on as nullopt, so the
  // receiver never gets an empty string as a language.
  replyPicker_ = new TranslationLanguagePicker(
      [this](const std::string& name) {
        if (!binding_.setReplyLanguage) return;
        binding_.setReplyLanguage(name.empty() ? std::nullopt : std::optional<std::string>(name));
      },
      conversationBody_);
  modeLine->addWidget(modePicker_);
  modeLine->addWidget(modeLabel_);
  modeLine->addWidget(replyArrow_);
  modeLine->addWidget(replyPicker_);
  modeLine->addStretch(1);
  composer->addLayout(modeLine);
  auto* editorRow = new QHBoxLayout;
  editorRow->setSpacing(3);
  editor_ = new PlainTextEditor(conversationBody_);
  setHeightForWidth(editor_);
  send_ = new SymbolButton(PopupSymbol::arrowUpCircleFill, 20, 24, conversationBody_);
  connect(send_, &QAbstractButton::clicked, this, [this] {
    if (binding_.submitComposer) binding_.submitComposer();
  });
  // Both sit at the bottom of the row, so the send button stays level with the last line when the
  // editor grows taller.
  editorRow->addWidget(editor_, 1, Qt::AlignBottom);
  editorRow->addWidget(send_, 0, Qt::AlignBottom);
  composer->addLayout(editorRow);
  body->addLayout(composer);
  column->addWidget(conversationBody_);

  // A fixed vertical policy holds the view to the height its size hint gives, so changed content
  // needs the updateGeometry() at the end of refresh() to alter it.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  observe();
  refresh();
}

// The setting is also remembered, since a connection view may not exist yet; refresh() hands it to
// one made later.
void TranslationPopupView::setReducedMotion(bool reduced) {
  reducedMotion_ = reduced;
  headerProgress_->setReducedMotion(reduced);
  preview_->setReducedMotion(reduced);
  if (connectionView_) connectionView_->progress()->setReducedMotion(reduced);
}

void TranslationPopupView::observe() {
  if (binding_.conversation)
    conversationSubscription_ = binding_.conversation->observe([this] { refresh(); });
}

// Safe to repeat at will as far as the widgets go: it derives everything from the current state
// and adds nothing twice. The order matters, as the connection view must be settled before the
// prompt's visibility is decided, and the layout made before any widget is touched.
void TranslationPopupView::refresh() {
  std::optional<ConnectionPresentation> connection =
      binding_.boundConnection ? binding_.boundConnection() : std::nullopt;
  // Three cases: a lost connection drops its view, a kept one updates the existing view in place,
  // and a new one creates a view. deleteLater() leaves the deletion to the event loop, so a
  // refresh started from the view's own signal does not destroy it during the call; the pointer is
  // cleared at once so nothing below uses it.
  if (!connection && connectionView_) {
    connectionView_->deleteLater();
    connectionView_ = nullptr;
  } else if (connection && connectionView_) {
    connectionView_->setConnection(*connection);
  } else if (connection) {
    connectionView_ = new ConnectionView(*connection, binding_.connection, promptHolder_);
    connectionView_->progress()->setReducedMotion(reducedMotion_);
    promptHolder_->layout()->addWidget(connectionView_);
  }
  const TranslationConversation& conversation = *binding_.conversation;
  const TranslationStore& store = conversation.displayedStore();
  TranslationPopupInputs inputs;
  inputs.conversation = &conversation;
  // `connection` is moved from here, so the code below tests `connectionView_` instead.
  inputs.boundConnection = std::move(connection);
  // Without a callback the connection counts as blocked, whereas the two flags after it default to
  // false. refreshComposer() uses the same rule, which keeps the header and the composer in
  // agreement.
  inputs.blocked = !binding_.blocked || binding_.blocked();
  inputs.showsOriginalMessage = binding_.showsOriginalMessage && binding_.showsOriginalMessage();
  inputs.copied = binding_.copied && binding_.copied();
  layout_ = TranslationPopupLayout::make(inputs);
  const Qt::LayoutDirection direction = L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;

  // Header.
  targetPicker_->setVisible(layout_.showsLanguagePicker);
  if (layout_.showsLanguagePicker)
    targetPicker_->update(store.targetLanguage(), L10n::string("popup.target_accessibility"));
  providerLabel_->setVisible(layout_.providerName.has_value());
  if (layout_.providerName) {
    providerLabel_->setText(text(*layout_.providerName));
    providerLabel_->setAccessibleName(
        text(L10n::string("popup.provider_accessibility", "Localizable", *layout_.providerName)));
  }
  using HeaderAction = TranslationPopupLayout::HeaderAction;
  // The header action is a single value, so the stop, copy and retry buttons exclude one another,
  // and the progress indicator comes and goes with stop.
  headerProgress_->setVisible(layout_.headerAction == HeaderAction::stop);
  stop_->setVisible(layout_.headerAction == HeaderAction::stop);
  stop_->setToolTip(localized("popup.stop"));
  stop_->setAccessibleName(localized("popup.stop"));
  const CopyButtonModel copyModel = CopyButtonModel::make(inputs.copied, conversation.isShowingReply());
  // Both copy buttons trigger the same action and get the same symbol and names, so the checkmark
  // after copying appears whichever of them was clicked.
  for (SymbolButton* button : {headerCopy_, resultCopy_}) {
    button->setSymbol(inputs.copied ? PopupSymbol::checkmark : PopupSymbol::docOnDoc);
    button->setToolTip(text(copyModel.help));
    button->setAccessibleName(text(copyModel.accessibilityLabel));
    button->setObjectName(text(copyModel.accessibilityIdentifier));
  }
  headerCopy_->setVisible(layout_.headerAction == HeaderAction::copy);
  retry_->setVisible(layout_.headerAction == HeaderAction::retry);
  retry_->setEnabled(layout_.retryEnabled);
  retry_->setToolTip(localized("popup.retry"));
  retry_->setAccessibleName(localized("popup.retry"));
  close_->setToolTip(localized("common.close_shortcut"));
  close_->setAccessibleName(localized("popup.close_accessibility"));

  // Bodies.
  using Body = TranslationPopupLayout::Body;
  promptHolder_->setVisible(layout_.body == Body::connectionPrompt && connectionView_ != nullptr);
  if (connectionView_ && layout_.body == Body::connectionPrompt) connectionView_->refresh();
  hint_->setVisible(layout_.body == Body::selectionHint);
  hintTitle_->setText(localized("popup.select_text"));
  hintDetail_->setText(localized("popup.select_in_app"));
  conversationBody_->setVisible(layout_.body == Body::conversation);
  // A hidden conversation body is not filled. Its widgets keep their old contents until a refresh
  // makes it the body again and renews them.
  if (layout_.body == Body::conversation) {
    preview_->setVisible(layout_.showsOriginalPreview);
    if (layout_.showsOriginalPreview) {
      const OriginalPreviewModel preview = OriginalPreviewModel::make(conversation);
      preview_->setTitle(text(preview.title));
      // The preview is limited to a height of 40: a text measuring 90 is shown 40 high and
      // scrolls. No change record is passed, so the result view compares the whole text to find
      // out what is new.
      previewResult_->update(preview.text, preview.isComplete, 40, direction);
      preview_->refresh();
    }
    resultRow_->setVisible(layout_.showsResult);
    // The change record lets the result view append without comparing texts. If it shows 500 bytes
    // of version 7 and version 8 reports 520 bytes with an unchanged prefix of 500, just the last
    // 20 are added. The store's address is the owner: when another store is displayed, its version
    // numbers mean nothing for the old text and the view falls back to comparing.
    if (layout_.showsResult)
      result_->update(store.translatedText(), store.hasCompletedTranslation(), layout_.resultMaximumHeight,
                      direction,
                      TranslationResultView::TextChange{&store, store.translatedTextVersion(),
                                                        store.translatedTextUnchangedPrefix()});
    resultCopy_->setVisible(layout_.showsCopyBesideResult);
    status_->setVisible(layout_.statusText.has_value());
    status_->setText(text(layout_.statusText.value_or("")));
    error_->setVisible(layout_.errorMessage.has_value());
    if (layout_.errorMessage) {
      // At most two lines of the content column, the whole message in the tooltip.
      const QString message = text(*layout_.errorMessage);
      error_->setText(elideToLines(message, error_->font(), kContentWidth, 2));
      error_->setToolTip(message);
      error_->setAccessibleName(message);
    }
    usageLink_->setVisible(layout_.showsUsageLink);
    usageLink_->setText(localized("usage.open_service"));
    refreshComposer();
  }
  // Showing, hiding or refilling parts changes the height the view needs; this tells the enclosing
  // layout to ask for it again.
  updateGeometry();
}

// Runs as the last step of a refresh, and only while the conversation is the body. It reads the
// blocked state anew, and the composer model turns that and the conversation into the mode line,
// the editor's texts and the send button's state.
void TranslationPopupView::refreshComposer() {
  const TranslationConversation& conversation = *binding_.conversation;
  const bool blocked = !binding_.blocked || binding_.blocked();
  const ComposerModel model = ComposerModel::make(conversation, blocked);
  modePicker_->setVisible(model.allowsModeChoice);
  modeLabel_->setVisible(!model.allowsModeChoice);
  if (model.allowsModeChoice) {
    const QStringList titles{localized("popup.composer_reply"), localized("popup.composer_refinement")};
    // The list is refilled only when it is still empty or the language has changed the titles.
    // Refreshes come with each reported change of the conversation, and clearing the list every
    // time would disturb it while the user is choosing.
    if (modePicker_->count() != 2 || modePicker_->itemText(0) != titles[0] ||
        modePicker_->itemText(1) != titles[1]) {
      modePicker_->clear();
      modePicker_->addItems(titles);
    }
    modePicker_->setCurrentIndex(model.isReplyMode ? 0 : 1);
    modePicker_->setAccessibleName(localized("popup.composer_mode"));
  } else {
    modeLabel_->setText(text(model.modeLabel));
  }
  replyArrow_->setVisible(model.showsReplyLanguagePicker);
  replyPicker_->setVisible(model.showsReplyLanguagePicker);
  if (model.showsReplyLanguagePicker)
    replyPicker_->update(model.replyLanguage, L10n::string("popup.reply_language"));

  // The editor gets its complete state at each refresh. The draft itself belongs to the
  // conversation: typing stores it there through `onTextChanged`, and the next refresh reads it
  // back from there, so both directions must stay connected or typed text would be replaced by an
  // older draft.
  PlainTextEditor::Values values;
  values.text = conversation.composerDraft();
  values.accessibilityLabel = model.editorAccessibility;
  values.layoutDirection = L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  // The pending request travels with the callback that takes it, leaving it to the editor to
  // decide when the request is used up.
  values.focusRequest = binding_.pendingEditorFocus ? binding_.pendingEditorFocus() : std::nullopt;
  values.consumeFocusRequest = binding_.consumeFocusRequest;
  values.onTextChanged = [this](const std::string& draft) { binding_.conversation->setComposerDraft(draft); };
  values.onSubmit = [this] {
    if (binding_.submitComposer) binding_.submitComposer();
  };
  // Escape in the editor takes the same way out as the close button in the header.
  values.onEscape = [this] {
    if (binding_.hide) binding_.hide();
  };
  editor_->update(std::move(values));
  editor_->setPlaceholderText(text(model.placeholder));
  send_->setEnabled(model.sendEnabled);
  send_->setToolTip(text(model.sendHelp));
  send_->setAccessibleName(text(model.sendAccessibility));
}

}  // namespace glossweave
