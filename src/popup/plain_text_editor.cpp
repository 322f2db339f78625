#include "popup/plain_text_editor.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>

#include "popup/editor_key_action.h"
#include "popup/popup_widget_style.h"

namespace glossweave {

namespace {
constexpr int kHorizontalInset = 7;
constexpr int kVerticalInset = 8;
constexpr double kLineFragmentPadding = 5;

QFont editorFont() {
  QFont font = QGuiApplication::font();
  font.setPixelSize(13);
  return font;
}
}  // namespace

PlainTextEditor::PlainTextEditor(QWidget* parent)
    : QPlainTextEdit(parent), metrics_(editorFont(), kLineFragmentPadding) {
  setFont(editorFont());
  setFrameShape(QFrame::NoFrame);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  viewport()->setAutoFillBackground(false);
  setBackgroundVisible(false);
  setStyleSheet("QPlainTextEdit { background: transparent; }");
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setTabChangesFocus(true);
  document()->setDocumentMargin(kLineFragmentPadding);
  setViewportMargins(kHorizontalInset - static_cast<int>(kLineFragmentPadding), kVerticalInset - 5,
                     kHorizontalInset - static_cast<int>(kLineFragmentPadding), kVerticalInset - 5);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setStyleSheet(styleSheet() + QString::fromLatin1(kSlimScrollBar));
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (applying_) return;
    values_.text = toPlainText().toStdString();
    // The callback may update this editor (and replace its values) before it returns: call a copy.
    if (auto callback = values_.onTextChanged) callback(values_.text);
    updateScrolling();
    updateGeometry();
  });
}

void PlainTextEditor::update(Values values) {
  values_ = std::move(values);
  if (lastAccessibilityLabel_ != values_.accessibilityLabel) {
    setAccessibleName(QString::fromStdString(values_.accessibilityLabel));
    lastAccessibilityLabel_ = values_.accessibilityLabel;
  }
  if (lastLayoutDirection_ != values_.layoutDirection) {
    setLayoutDirection(values_.layoutDirection);
    // The interface's direction places the scroll bar and the natural side; each paragraph still
    // takes its own base direction from its text, so a German answer in an Arabic interface keeps
    // its punctuation where it belongs.
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(Qt::LayoutDirectionAuto);
    document()->setDefaultTextOption(option);
    lastLayoutDirection_ = values_.layoutDirection;
  }
  applyText(values_.text);
  if (values_.focusRequest && values_.focusRequest != lastFocusRequest_) {
    lastFocusRequest_ = values_.focusRequest;
    scheduleFocus(*values_.focusRequest);
  }
}

void PlainTextEditor::applyText(const std::string& text) {
  const QString wanted = QString::fromStdString(text);
  if (toPlainText() == wanted) return;
  // Changed from outside (for example cleared after sending): end any composition, keep the
  // insertion point where it can stay, and leave nothing to undo.
  if (composing_) {
    QGuiApplication::inputMethod()->reset();
    composing_ = false;
  }
  const int location = textCursor().selectionStart();
  applying_ = true;
  setPlainText(wanted);
  applying_ = false;
  QTextCursor cursor = textCursor();
  cursor.setPosition(std::min(location, static_cast<int>(wanted.size())));
  setTextCursor(cursor);
  document()->clearUndoRedoStacks();
  updateScrolling();
  updateGeometry();
}

void PlainTextEditor::updateScrolling() {
  // Grows with its first lines, then scrolls.
  setVerticalScrollBarPolicy(heightForWidth(layoutWidth_) >= kMaximumHeight ? Qt::ScrollBarAsNeeded
                                                                            : Qt::ScrollBarAlwaysOff);
}

void PlainTextEditor::scheduleFocus(std::uint64_t request) {
  pendingFocusRequest_ = request;
  QTimer::singleShot(0, this, [this] { tryFocus(); });
}

void PlainTextEditor::tryFocus() {
  if (!pendingFocusRequest_) return;
  QWidget* top = window();
  if (top != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = top;
    top->installEventFilter(this);
  }
  // A window manager may activate the panel only after it is shown: the request then waits for the
  // activation instead of being lost.
  if (!top->isVisible() || !top->isActiveWindow() || composing_) return;
  const std::uint64_t request = *pendingFocusRequest_;
  pendingFocusRequest_.reset();
  if (auto consume = values_.consumeFocusRequest; consume && consume(request)) setFocus(Qt::OtherFocusReason);
}

bool PlainTextEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ && event->type() == QEvent::WindowActivate && pendingFocusRequest_)
    QTimer::singleShot(0, this, [this] { tryFocus(); });
  return QPlainTextEdit::eventFilter(watched, event);
}

bool PlainTextEditor::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    // Keys the editor acts on are its own: no window shortcut or panel key runs for them as well.
    auto* key = static_cast<QKeyEvent*>(event);
    if (editorKeyAction(key->key(), key->modifiers(), composing_) != EditorKeyAction::platform) {
      event->accept();
      return true;
    }
  }
  return QPlainTextEdit::event(event);
}

void PlainTextEditor::keyPressEvent(QKeyEvent* event) {
  switch (editorKeyAction(event->key(), event->modifiers(), composing_)) {
    case EditorKeyAction::submit:
      event->accept();
      if (auto callback = values_.onSubmit) callback();
      return;
    case EditorKeyAction::escape:
      event->accept();
      if (auto callback = values_.onEscape) callback();
      return;
    case EditorKeyAction::newline:
      event->accept();
      insertPlainText(QStringLiteral("\n"));
      return;
    case EditorKeyAction::platform:
      QPlainTextEdit::keyPressEvent(event);
      return;
  }
}

void PlainTextEditor::inputMethodEvent(QInputMethodEvent* event) {
  composing_ = !event->preeditString().isEmpty();
  QPlainTextEdit::inputMethodEvent(event);
  if (!composing_ && pendingFocusRequest_) QTimer::singleShot(0, this, [this] { tryFocus(); });
}

int PlainTextEditor::heightForWidth(int width) const {
  const double w = width > 0 ? width : kDefaultWidth;
  const double measured = metrics_.height(values_.text, w - 2 * kHorizontalInset) + 2 * kVerticalInset;
  return std::clamp(static_cast<int>(measured), kMinimumHeight, kMaximumHeight);
}

QSize PlainTextEditor::sizeHint() const {
  return QSize(layoutWidth_, heightForWidth(layoutWidth_));
}

QSize PlainTextEditor::minimumSizeHint() const {
  return QSize(0, kMinimumHeight);
}

void PlainTextEditor::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  if (width() != layoutWidth_ && width() > 0) {
    layoutWidth_ = width();
    updateScrolling();
    updateGeometry();
  }
  // A line that wrapped while the editor was still one line shorter scrolled the text by a line; once
  // the editor has grown to hold every line, nothing may stay scrolled out of sight.
  if (event->size().height() > event->oldSize().height() && heightForWidth(width()) < kMaximumHeight)
    verticalScrollBar()->setValue(0);
}

}  // namespace glossweave
