#include "popup/translation_result_view.h"

#include <utility>

#include <QGuiApplication>
#include <QResizeEvent>
#include <QTextCursor>
#include <algorithm>
#include <cmath>

#include "localization/l10n.h"
#include "popup/popup_widget_style.h"
#include "popup/streaming_suffix.h"

namespace glossweave {

namespace {
QFont resultFont() {
  QFont font = QGuiApplication::font();
  font.setPixelSize(14);
  return font;
}
}  // namespace

TranslationResultView::TranslationResultView(QWidget* parent)
    : QPlainTextEdit(parent), metrics_(resultFont(), 0) {
  setReadOnly(true);
  setFont(resultFont());
  setFrameShape(QFrame::NoFrame);
  setBackgroundVisible(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet("QPlainTextEdit { background: transparent; }");
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  document()->setDocumentMargin(0);
  document()->setUndoRedoEnabled(false);
  setTextInteractionFlags(Qt::NoTextInteraction);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setStyleSheet(styleSheet() + QString::fromLatin1(kSlimScrollBar));
}

void TranslationResultView::update(const std::string& text, bool isComplete, double maximumHeight,
                                   Qt::LayoutDirection layoutDirection, std::optional<TextChange> change) {
  const bool limitsChanged = maximumHeight != maximumHeight_ || isComplete != isComplete_;
  isComplete_ = isComplete;
  maximumHeight_ = maximumHeight;

  const std::string label = L10n::string("popup.result_accessibility");
  if (lastAccessibilityLabel_ != label) {
    setAccessibleName(QString::fromStdString(label));
    lastAccessibilityLabel_ = label;
  }
  if (lastLayoutDirection_ != layoutDirection) {
    setLayoutDirection(layoutDirection);
    // The interface's direction places the scroll bar and the natural side; each paragraph still
    // takes its own base direction from its text, so a German answer in an Arabic interface keeps
    // its punctuation where it belongs.
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(Qt::LayoutDirectionAuto);
    document()->setDefaultTextOption(option);
    lastLayoutDirection_ = layoutDirection;
  }
  // The shown text is kept by appending too, so that a streamed report costs its new tail, never a
  // copy of the whole text. When the owner tells what its change kept, not even a comparison of the
  // shown prefix is needed. (The document's own text is what assistive technologies read.)
  const std::optional<TextChange> shownChange = std::exchange(lastChange_, change);
  const bool sameOwner = change && shownChange && change->owner == shownChange->owner;
  bool textChanged = false;
  std::optional<std::string_view> suffix;
  if (sameOwner && change->version == shownChange->version) {
    textChanged = false;  // the very text shown
  } else if (sameOwner && change->version == shownChange->version + 1 &&
             change->unchangedPrefix == lastText_.size() && text.size() >= lastText_.size()) {
    textChanged = text.size() != lastText_.size();
    if (!lastText_.empty()) suffix = std::string_view(text).substr(lastText_.size());
  } else {
    textChanged = text != lastText_;
    if (textChanged) suffix = streamingSuffix(text, lastText_);
  }
  if (textChanged) {
    // The document counts one more character than its text: the final paragraph separator.
    const auto storageLength = static_cast<std::size_t>(std::max(document()->characterCount() - 1, 0));
    if (!isComplete && suffix && storageLength == lastUTF16Length_) {
      const QString added = QString::fromUtf8(suffix->data(), static_cast<qsizetype>(suffix->size()));
      QTextCursor cursor(document());
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(added);
      lastUTF16Length_ += static_cast<std::size_t>(added.size());
      lastText_.append(*suffix);
    } else {
      const QString whole = QString::fromStdString(text);
      setPlainText(whole);
      lastUTF16Length_ = static_cast<std::size_t>(whole.size());
      lastText_ = text;
      ++replacements_;
    }
  }
  if (lastIsComplete_ != isComplete) {
    setTextInteractionFlags(isComplete ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       : Qt::NoTextInteraction);
    lastIsComplete_ = isComplete;
  }
  if (textChanged || limitsChanged) {
    // A text that fits shows no scroll bar; one that reaches the limit scrolls.
    setVerticalScrollBarPolicy(fittingHeight(layoutWidth_) >= maximumHeight_ ? Qt::ScrollBarAsNeeded
                                                                             : Qt::ScrollBarAlwaysOff);
    updateGeometry();
  }
}

int TranslationResultView::fittingHeight(std::optional<int> proposedWidth) {
  const double width = (proposedWidth && *proposedWidth > 0) ? *proposedWidth : kDefaultWidth;
  // A streamed text that only grew cannot become shorter: once at the limit, stop measuring.
  if (!isComplete_ && width == lastMeasuredWidth_ && lastMeasuredHeight_ >= maximumHeight_ &&
      replacements_ == lastMeasuredReplacements_ && lastText_.size() >= lastMeasuredLength_)
    return static_cast<int>(std::ceil(maximumHeight_));
  ++measurements_;
  const double measured = metrics_.height(lastText_, width);
  lastMeasuredLength_ = lastText_.size();
  lastMeasuredReplacements_ = replacements_;
  lastMeasuredWidth_ = width;
  lastMeasuredHeight_ = std::min(std::max(measured, double(kMinimumHeight)), maximumHeight_);
  return static_cast<int>(std::ceil(lastMeasuredHeight_));
}

int TranslationResultView::heightForWidth(int width) const {
  return const_cast<TranslationResultView*>(this)->fittingHeight(width);
}

QSize TranslationResultView::sizeHint() const {
  return QSize(layoutWidth_, heightForWidth(layoutWidth_));
}

QSize TranslationResultView::minimumSizeHint() const {
  return QSize(0, std::min(kMinimumHeight, static_cast<int>(maximumHeight_)));
}

void TranslationResultView::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  if (width() != layoutWidth_ && width() > 0) {
    layoutWidth_ = width();
    updateGeometry();
  }
}

}  // namespace glossweave
