#include "popup/translation_result_view.h"

#include <utility>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QMimeData>
#include <QRawFont>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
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

// The characters a text cursor turns into a block separator when inserted ("\r\n" counts once).
bool isBlockBreak(QChar c) {
  return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a whole UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}
}  // namespace

namespace {

// The answer as assistive tools read it: exactly the text shown and copied, without the view's own
// splits of long paragraphs (a line break every few hundred characters that the answer does not
// have), its offsets those of that text.
class ResultTextAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit ResultTextAccessible(TranslationResultView* view)
      : QAccessibleWidget(view, QAccessible::EditableText) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = view()->isReadOnly();
    state.multiLine = true;
    state.focusable = true;
    return state;
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return view()->shownText();
    return QAccessibleWidget::text(kind);
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  void selection(int index, int* start, int* end) const override {
    const QTextCursor cursor = view()->textCursor();
    if (index != 0 || !cursor.hasSelection()) {
      *start = *end = 0;
      return;
    }
    *start = view()->shownPosition(cursor.selectionStart());
    *end = view()->shownPosition(cursor.selectionEnd());
  }
  int selectionCount() const override { return view()->textCursor().hasSelection() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override {
    QTextCursor cursor = view()->textCursor();
    cursor.clearSelection();
    view()->setTextCursor(cursor);
  }
  void setSelection(int, int start, int end) override {
    QTextCursor cursor = view()->textCursor();
    cursor.setPosition(view()->documentPosition(start));
    cursor.setPosition(view()->documentPosition(end), QTextCursor::KeepAnchor);
    view()->setTextCursor(cursor);
  }
  int cursorPosition() const override { return view()->shownPosition(view()->textCursor().position()); }
  void setCursorPosition(int position) override {
    QTextCursor cursor = view()->textCursor();
    cursor.setPosition(view()->documentPosition(position));
    view()->setTextCursor(cursor);
  }
  QString text(int start, int end) const override {
    const int length = view()->shownLength();
    start = std::clamp(start, 0, length);
    end = end < 0 ? length : std::clamp(end, start, length);
    return view()->shownText(start, end);
  }
  int characterCount() const override { return view()->shownLength(); }
  QRect characterRect(int offset) const override {
    const QRect box = view()->characterBox(view()->documentPosition(offset));
    if (box.isNull()) return box;
    return QRect(view()->viewport()->mapToGlobal(box.topLeft()), box.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    const int position = view()->characterAt(view()->viewport()->mapFromGlobal(point));
    return position < 0 ? -1 : view()->shownPosition(position);
  }
  void scrollToSubstring(int start, int) override {
    QTextCursor cursor(view()->document());
    cursor.setPosition(view()->documentPosition(start));
    view()->setTextCursor(cursor);
    view()->ensureCursorVisible();
  }
  QString attributes(int offset, int* start, int* end) const override {
    *start = offset;
    *end = offset;
    return QString();
  }

 private:
  TranslationResultView* view() const { return static_cast<TranslationResultView*>(widget()); }
};

QAccessibleInterface* resultTextAccessible(const QString& /*className*/, QObject* object) {
  if (auto* view = qobject_cast<TranslationResultView*>(object)) return new ResultTextAccessible(view);
  return nullptr;
}

}  // namespace

namespace {
struct GlyphSpan {
  qreal from = 0;
  qreal to = 0;
  bool rightToLeft = false;
};

// The horizontal extent, in layout coordinates, of the glyphs a line draws for one character (all of
// a cluster's or a ligature's glyphs: they are drawn for each of its characters).
std::optional<GlyphSpan> glyphSpan(const QTextLine& line, int inBlock) {
  std::optional<GlyphSpan> span;
  for (const QGlyphRun& run : line.glyphRuns(inBlock, 1)) {
    const QList<QPointF> positions = run.positions();
    const QList<QPointF> advances = run.rawFont().advancesForGlyphIndexes(run.glyphIndexes());
    for (qsizetype glyph = 0; glyph < positions.size() && glyph < advances.size(); ++glyph) {
      const qreal from = positions[glyph].x();
      const qreal to = from + advances[glyph].x();
      if (!span) span = GlyphSpan{from, to, run.isRightToLeft()};
      span->from = std::min(span->from, from);
      span->to = std::max(span->to, to);
    }
  }
  return span;
}

// The horizontal extent of the character at `inBlock` on its line. Characters drawn as one glyph (a
// ligature such as lam-alef) share it evenly, in their direction's order. A cursor position cannot
// tell it: where directions change (numbers in Arabic), a position has two places on the line.
std::optional<std::pair<qreal, qreal>> characterSpan(const QTextLine& line, int inBlock) {
  const std::optional<GlyphSpan> own = glyphSpan(line, inBlock);
  if (!own) return std::nullopt;
  const int lineEnd = line.textStart() + line.textLength();
  const auto sharesTheGlyph = [&](int other) {
    if (other < line.textStart() || other >= lineEnd) return false;
    const std::optional<GlyphSpan> span = glyphSpan(line, other);
    return span && span->from == own->from && span->to == own->to;
  };
  int first = inBlock;
  int last = inBlock;
  while (sharesTheGlyph(first - 1)) --first;
  while (sharesTheGlyph(last + 1)) ++last;
  const qreal piece = (own->to - own->from) / (last - first + 1);
  const int index = own->rightToLeft ? last - inBlock : inBlock - first;
  return std::pair(own->from + index * piece, own->from + (index + 1) * piece);
}
}  // namespace

QRect TranslationResultView::characterBox(int position) const {
  const QTextBlock block = document()->findBlock(position);
  const QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
  if (layout == nullptr) return {};
  const int inBlock = position - block.position();
  const QTextLine line = layout->lineForTextPosition(inBlock);
  if (!line.isValid()) return {};
  const QPointF origin =
      blockBoundingGeometry(block).translated(contentOffset()).topLeft() + layout->position();
  // A character that draws nothing (a line break) is a point where the cursor stands before it.
  const auto [from, to] =
      characterSpan(line, inBlock).value_or(std::pair(line.cursorToX(inBlock), line.cursorToX(inBlock)));
  return QRectF(QPointF(origin.x() + from, origin.y() + line.y()),
                QSizeF(std::max(to - from, 1.0), line.height()))
      .toAlignedRect();
}

int TranslationResultView::characterAt(const QPoint& point) const {
  if (!viewport()->rect().contains(point)) return -1;
  const QTextBlock block = cursorForPosition(point).block();
  const QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
  if (layout == nullptr) return -1;
  const QPointF inLayout = QPointF(point) -
                           blockBoundingGeometry(block).translated(contentOffset()).topLeft() -
                           layout->position();
  for (int i = 0; i < layout->lineCount(); ++i) {
    const QTextLine line = layout->lineAt(i);
    if (inLayout.y() < line.y() || inLayout.y() >= line.y() + line.height()) continue;
    for (int inBlock = line.textStart(); inBlock < line.textStart() + line.textLength(); ++inBlock) {
      const std::optional<std::pair<qreal, qreal>> span = characterSpan(line, inBlock);
      if (span && span->first <= inLayout.x() && inLayout.x() < span->second)
        return block.position() + inBlock;
    }
    return -1;
  }
  return -1;
}

int TranslationResultView::documentPosition(int shownPosition) const {
  int position = std::max(shownPosition, 0);
  for (int split : splits_) {
    if (split > position) break;
    ++position;
  }
  return position;
}

int TranslationResultView::shownPosition(int documentPosition) const {
  const auto before = std::lower_bound(splits_.begin(), splits_.end(), documentPosition);
  return documentPosition - static_cast<int>(before - splits_.begin());
}

TranslationResultView::TranslationResultView(QWidget* parent)
    : QPlainTextEdit(parent), metrics_(resultFont(), 0) {
  static const bool accessible = [] {
    QAccessible::installFactory(resultTextAccessible);
    return true;
  }();
  (void)accessible;
  frameTimer_.setSingleShot(true);
  frameTimer_.setTimerType(Qt::PreciseTimer);
  connect(&frameTimer_, &QTimer::timeout, this, [this] { showPendingText(); });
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
    // The document counts one more character than its text (the final paragraph separator) and one
    // more for each of the view's own splits.
    const auto storageLength = static_cast<std::size_t>(std::max(document()->characterCount() - 1, 0));
    // A completing report that extends the shown text appends too: laying a long answer out again
    // from its start set what was shown back to its first frame.
    if (suffix && storageLength == lastUTF16Length_ + splits_.size()) {
      // Shown at the next frame with whatever else arrives until then.
      lastText_.append(*suffix);
    } else {
      setPlainText(QString());
      splits_.clear();
      lastUTF16Length_ = 0;
      shownBytes_ = 0;
      lastText_ = text;
      alignmentSettled_ = false;
      ++replacements_;
      // A new text is shown at once.
      frameTimer_.stop();
      lastFrame_.reset();
    }
  }
  if (shownBytes_ < lastText_.size()) scheduleFrame();
  if (lastIsComplete_ != isComplete) {
    setTextInteractionFlags(isComplete ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       : Qt::NoTextInteraction);
    lastIsComplete_ = isComplete;
  }
  if (textChanged || limitsChanged) {
    // A text that fits shows no scroll bar; only one taller than the limit scrolls.
    fittingHeight(layoutWidth_);
    setVerticalScrollBarPolicy(fits_ ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    if (fits_) verticalScrollBar()->setValue(0);
    updateGeometry();
    followWidth();
  }
}

void TranslationResultView::scheduleFrame() {
  if (frameTimer_.isActive()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!lastFrame_ || now - *lastFrame_ >= kFrame) {
    showPendingText();
  } else {
    frameTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(kFrame - (now - *lastFrame_)));
  }
}

bool TranslationResultView::hasWrapWidth() const {
  return resized_ && viewport()->width() > 0;
}

void TranslationResultView::showPendingText() {
  // A view with no width to wrap at (never laid out: a popup put away before it showed, or squeezed
  // to none) lays a paragraph out as one line, again at every piece appended: a long answer would
  // cost the main thread time that grows with its square. Its text waits until the view has a width
  // (see resizeEvent); its height is measured from the text itself meanwhile.
  if (!hasWrapWidth()) {
    frameTimer_.stop();
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  lastFrame_ = began;
  const std::string_view text(lastText_);
  // In pieces, as many as the frame's budget allows (at least one, and none that would likely end
  // past the budget: the next piece is taken to cost what the last did); the rest in the next frames.
  auto pieceBegan = began;
  while (shownBytes_ < text.size()) {
    std::size_t end = std::min(text.size(), shownBytes_ + kFramePiece);
    // Whole characters only, and never between the two halves of a "\r\n".
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    if (end < text.size() && text[end] == '\n' && text[end - 1] == '\r') ++end;
    // A final "\r" may be the first half of one: it waits for the next report or the end.
    if (end == text.size() && !isComplete_ && text[end - 1] == '\r') --end;
    if (end == shownBytes_) break;
    const QString added =
        QString::fromUtf8(text.data() + shownBytes_, static_cast<qsizetype>(end - shownBytes_));
    lastUTF16Length_ += appendToDocument(added);
    shownBytes_ = end;
    const auto now = std::chrono::steady_clock::now();
    if ((now - began) + (now - pieceBegan) >= kFrameBudget) break;
    pieceBegan = now;
  }
  if (scrollTarget_ && (shownBytes_ == text.size() || verticalScrollBar()->maximum() >= *scrollTarget_)) {
    verticalScrollBar()->setValue(std::min(*scrollTarget_, verticalScrollBar()->maximum()));
    scrollTarget_.reset();
  }
  const bool onlyAFinalReturnWaits = !isComplete_ && shownBytes_ + 1 == text.size() && text.back() == '\r';
  if (shownBytes_ < text.size() && !onlyAFinalReturnWaits) frameTimer_.start(kFrame);
}

namespace {
// The direction of the first character of `text` that has a strong one, if any has.
std::optional<Qt::LayoutDirection> firstStrongDirection(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t codePoint = text[i].unicode();
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      codePoint = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    }
    switch (QChar::direction(codePoint)) {
      case QChar::DirL:
        return Qt::LeftToRight;
      case QChar::DirR:
      case QChar::DirAL:
        return Qt::RightToLeft;
      default:
        break;
    }
  }
  return std::nullopt;
}
}  // namespace

void TranslationResultView::alignToTheTextsDirection(QStringView added) {
  if (alignmentSettled_) return;
  const std::optional<Qt::LayoutDirection> direction = firstStrongDirection(added);
  if (!direction) return;
  alignmentSettled_ = true;
  // A plain text layout aligns every paragraph alike, and its left is the left whatever the
  // paragraph's direction: an Arabic answer's lines start at the right as the answer's first
  // paragraph directs.
  const Qt::Alignment alignment = *direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  QTextOption option = document()->defaultTextOption();
  if (option.alignment() == alignment) return;
  option.setAlignment(alignment);
  document()->setDefaultTextOption(option);
}

std::size_t TranslationResultView::appendToDocument(QStringView added) {
  alignToTheTextsDirection(added);
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  std::size_t positions = 0;
  qsizetype start = 0;
  while (start < added.size()) {
    qsizetype end = start;
    const qsizetype limit = std::min(added.size(), start + kLongParagraph);
    while (end < limit && !isBlockBreak(added[end])) ++end;
    // Never cut a surrogate pair between two pieces.
    if (end < added.size() && end > start && !isBlockBreak(added[end]) && added[end].isLowSurrogate()) --end;
    if (end > start) {
      cursor.insertText(added.mid(start, end - start).toString());
      positions += static_cast<std::size_t>(end - start);
      splitLongLastBlock();
      cursor.movePosition(QTextCursor::End);
    }
    start = end;
    if (start < added.size() && isBlockBreak(added[start])) {
      const bool crlf = added[start] == QLatin1Char('\r') && start + 1 < added.size() &&
                        added[start + 1] == QLatin1Char('\n');
      start += crlf ? 2 : 1;
      // A new paragraph takes its direction from its own text, not from a split paragraph before it.
      cursor.insertBlock(QTextBlockFormat());
      ++positions;
    }
  }
  return positions;
}

void TranslationResultView::splitLongLastBlock() {
  QAbstractTextDocumentLayout* documentLayout = document()->documentLayout();
  QTextBlock block = document()->lastBlock();
  while (block.length() - 1 > kLongParagraph) {
    documentLayout->blockBoundingRect(block);  // lays the block out when it is not
    const QTextLayout* lines = block.layout();
    if (lines == nullptr || lines->lineCount() < 3) return;
    // The start of the last line but one: every line before it is followed by a whole line, so more
    // text can no longer change where it wraps.
    const int offset = lines->lineAt(lines->lineCount() - 2).textStart();
    if (offset <= 0) return;
    QTextBlockFormat continuation = block.blockFormat();
    continuation.setLayoutDirection(block.textDirection());
    const int position = block.position() + offset;
    QTextCursor cursor(document());
    cursor.setPosition(position);
    cursor.insertBlock(continuation);
    splits_.push_back(position);
    splitWidth_ = viewport()->width();  // the width the text edit wraps lines at
    // The head keeps its lines; laying it out now keeps the scroll range right.
    documentLayout->blockBoundingRect(document()->lastBlock().previous());
    block = document()->lastBlock();
  }
}

void TranslationResultView::rebuildDocument() {
  rebuildScheduled_ = false;
  if (splits_.empty()) return;
  if (!scrollTarget_) scrollTarget_ = verticalScrollBar()->value();
  frameTimer_.stop();
  setPlainText(QString());
  splits_.clear();
  lastUTF16Length_ = 0;
  shownBytes_ = 0;
  showPendingText();
}

QString TranslationResultView::textWithoutSplits(int from, int to) const {
  QTextCursor cursor(document());
  cursor.setPosition(from);
  cursor.setPosition(to, QTextCursor::KeepAnchor);
  // One character of the plain text for each position of the document, so the splits are removed by
  // their positions, from the back.
  QString text = cursor.selection().toPlainText();
  const auto first = std::lower_bound(splits_.begin(), splits_.end(), from);
  const auto last = std::lower_bound(splits_.begin(), splits_.end(), to);
  for (auto split = last; split != first;) {
    --split;
    text.remove(*split - from, 1);
  }
  return text;
}

QString TranslationResultView::shownText() const {
  return textWithoutSplits(0, std::max(document()->characterCount() - 1, 0));
}

int TranslationResultView::shownLength() const {
  // One position of the document for each character of the text, less the splits.
  return std::max(document()->characterCount() - 1, 0) - static_cast<int>(splits_.size());
}

QString TranslationResultView::shownText(int from, int to) const {
  return textWithoutSplits(documentPosition(from), documentPosition(to));
}

QMimeData* TranslationResultView::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  auto* data = new QMimeData;
  QString text = textWithoutSplits(cursor.selectionStart(), cursor.selectionEnd());
  // A selection to the end while the answer is still being shown (Ctrl+A, Ctrl+C during the catch-up
  // of a long answer) takes the text not yet shown too: the user selected to the end of the answer.
  if (hasPendingText() && cursor.selectionEnd() >= std::max(document()->characterCount() - 1, 0))
    text += QString::fromUtf8(lastText_.data() + shownBytes_,
                              static_cast<qsizetype>(lastText_.size() - shownBytes_));
  data->setText(text);
  return data;
}

void TranslationResultView::wheelEvent(QWheelEvent* event) {
  // A text that fits does not scroll (the text edit keeps a last pixel it would scroll by).
  if (fits_) {
    event->ignore();
    return;
  }
  QPlainTextEdit::wheelEvent(event);
}

int TranslationResultView::fittingHeight(std::optional<int> proposedWidth) {
  const double width = (proposedWidth && *proposedWidth > 0) ? *proposedWidth : kDefaultWidth;
  // A streamed text that only grew cannot become shorter: once over the limit, stop measuring.
  if (!isComplete_ && width == lastMeasuredWidth_ && lastMeasuredHeight_ > maximumHeight_ &&
      replacements_ == lastMeasuredReplacements_ && lastText_.size() >= lastMeasuredLength_) {
    fits_ = false;
    return static_cast<int>(std::ceil(maximumHeight_));
  }
  ++measurements_;
  // A prefix is never taller than the whole text: one that is already over the limit spares laying
  // out the rest (a long paragraph would be laid out whole at every new width).
  double measured = metrics_.height(utf8Prefix(lastText_, kMeasuredPrefix), width);
  if (measured <= maximumHeight_ && lastText_.size() > kMeasuredPrefix)
    measured = metrics_.height(lastText_, width);
  lastMeasuredLength_ = lastText_.size();
  lastMeasuredReplacements_ = replacements_;
  lastMeasuredWidth_ = width;
  lastMeasuredHeight_ = measured;
  fits_ = measured <= maximumHeight_;
  return static_cast<int>(std::ceil(std::min(std::max(measured, double(kMinimumHeight)), maximumHeight_)));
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
  // The text edit lays its document out at the viewport's width from its first resize event on (a
  // hidden view gets none until it shows).
  QPlainTextEdit::resizeEvent(event);
  resized_ = true;
  if (width() != layoutWidth_ && width() > 0) {
    layoutWidth_ = width();
    updateGeometry();
  }
  followWidth();
  // Text that waited for a width to wrap at is shown now, frame by frame.
  if (hasPendingText() && hasWrapWidth()) scheduleFrame();
}

void TranslationResultView::followWidth() {
  // At another width the splits of long paragraphs would end lines early: split again, once the
  // resizing is over. (The text width also changes without a resize when the scroll bar comes.)
  if (!splits_.empty() && !rebuildScheduled_ && viewport()->width() != splitWidth_) {
    rebuildScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { rebuildDocument(); }, Qt::QueuedConnection);
  }
}

}  // namespace glossweave
