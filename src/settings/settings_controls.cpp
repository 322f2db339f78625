/*
 * Builds the small widgets of the settings pages and runs the masked key field. Typing, pasting,
 * cutting and deleting go the same way: beginEdit on the page's KeyDraft, the change itself, then
 * changed(), which drops the selection, repaints and emits edited(). Undo and redo skip beginEdit
 * but end in changed() too. Painting and the accessibility adapter work from the draft's length
 * alone, so the key's text reaches neither. The selection is all or nothing, and the caret stays
 * at the end.
 */
#include "settings/settings_controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFrame>

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "localization/l10n.h"

namespace glossweave {
namespace {

// Appends typed or pasted text to the draft and wipes the intermediate UTF-8 copy and the text itself
// (a pasted key arrives as a QString of its own; one still shared with its source is left to it).
void appendWiped(KeyDraft& draft, QString& text) {
  QByteArray bytes = text.toUtf8();
  draft.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  // OPENSSL_cleanse rather than memset, because a compiler may drop a plain memset on a buffer
  // that is about to be freed.
  OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
  // data() on a shared string first makes a private copy, so the wipe would miss the original.
  // Wiping the capacity, not just the size, covers the unused end of the buffer.
  if (text.isDetached())
    OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.capacity()) * sizeof(QChar));
  text.clear();
}

}  // namespace

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

QString withLeadingSymbol(const QString& symbol, const QString& text, int spaces) {
  const QString line = symbol + QString(spaces, QLatin1Char(' ')) + text;
  // Some widgets lay their text out left to right whatever their direction: an embedding (RLE ... PDF)
  // keeps the symbol first, on the right, even there.
  if (L10n::isRightToLeft()) return QChar(0x202B) + line + QChar(0x202C);
  // The mark starts the line left to right even when the text begins with right-to-left letters,
  // which could otherwise decide the direction and move the symbol.
  return QChar(0x200E) + line;  // LRM
}

SettingsDisclosure* makeSection(const QString& title, QWidget* content, int topPadding,
                                std::function<bool()> isExpanded, std::function<void(bool)> setExpanded) {
  // The chevron column of the shared section is 12 points and 6 of spacing: the content lines up with
  // the title.
  auto* holder = new QWidget;
  auto* padding = new QVBoxLayout(holder);
  padding->setContentsMargins(18, topPadding, 0, 0);
  padding->addWidget(content);
  // The callback needs the section, which exists only after the callback has gone into its
  // constructor, so the pointer is filled in afterwards. A QPointer turns null when the section is
  // deleted and does not keep it alive.
  auto self = std::make_shared<QPointer<SettingsDisclosure>>();
  // The section shows the new state right after this runs: take the desktop's motion setting first.
  auto store = [self, setExpanded = std::move(setExpanded)](bool expanded) {
    if (SettingsDisclosure* section = *self) section->setReducedMotion(reducesMotion(section));
    if (setExpanded) setExpanded(expanded);
  };
  auto* section = new SettingsDisclosure(title, holder, std::move(isExpanded), std::move(store));
  *self = section;
  section->setReducedMotion(reducesMotion(section));
  return section;
}

QPushButton* makePrimaryButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setDefault(true);
  button->setAutoDefault(false);
  // These fixed colours replace the palette's, so the disabled state needs its own rule or the
  // button would still look active.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: #2f6fdb; color: white; border: none; border-radius: 6px; "
                     "padding: 5px 14px; }"
                     "QPushButton:disabled { background: #a8bfe8; }"));
  return button;
}

void makeSecondary(QLabel* label, int pixelSize) {
  label->setForegroundRole(QPalette::PlaceholderText);
  QFont font = label->font();
  font.setPixelSize(pixelSize);
  label->setFont(font);
}

QLabel* makeErrorLabel(const QString& message, QWidget* parent) {
  auto* label = new QLabel(message, parent);
  label->setWordWrap(true);
  // QLabel guesses the format by default and would render a message containing tags as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  makeSecondary(label, 12);
  return label;
}

QLabel* makeNote(const QString& text, int pixelSize, QWidget* parent, bool wraps) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(wraps);
  label->setTextFormat(Qt::PlainText);
  makeSecondary(label, pixelSize);
  return label;
}

namespace {

// The key field as assistive tools see it: a password entry whose text is its dots, one a character,
// never the key itself.
class MaskedKeyFieldAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit MaskedKeyFieldAccessible(MaskedKeyField* field)
      : QAccessibleWidget(field, QAccessible::EditableText) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = true;
    state.passwordEdit = true;
    state.focusable = true;
    state.focused = field()->hasFocus();
    return state;
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return dots(0, characterCount());
    return QAccessibleWidget::text(kind);
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast moves the pointer to the second base class; returning plain this as void* would
    // give the caller the wrong part of the object.
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  // Text.
  void selection(int index, int* start, int* end) const override {
    const bool all = index == 0 && field()->isAllSelected();
    *start = 0;
    *end = all ? characterCount() : 0;
  }
  int selectionCount() const override { return field()->isAllSelected() && characterCount() > 0 ? 1 : 0; }
  // Requests from assistive tools to select text or move the caret are ignored: the field can only
  // have everything or nothing selected, with the caret at the end.
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return characterCount(); }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return dots(start, end); }
  int characterCount() const override {
    // The same cap as in paintEvent, so the reported text matches the drawn bullets: a key of 300
    // characters shows and reports 200.
    return static_cast<int>(std::min<std::size_t>(field()->characterCount(), 200));
  }
  QRect characterRect(int) const override { return QRect(); }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return QString();
  }

 private:
  MaskedKeyField* field() const { return static_cast<MaskedKeyField*>(widget()); }
  // A negative end means up to the last character, and clamping end to at least start keeps the
  // length from going below zero. With five characters, (2, -1) gives three dots, (3, 99) two and
  // (4, 2) none.
  QString dots(int start, int end) const {
    start = std::clamp(start, 0, characterCount());
    end = std::clamp(end < 0 ? characterCount() : end, start, characterCount());
    return QString(end - start, QChar(0x2022));
  }
};

QAccessibleInterface* maskedKeyFieldAccessible(const QString& /*className*/, QObject* object) {
  if (auto* field = qobject_cast<MaskedKeyField*>(object)) return new MaskedKeyFieldAccessible(field);
  return nullptr;
}

}  // namespace

// The field keeps a reference to the draft, so the page must keep the draft alive as long as the
// field.
MaskedKeyField::MaskedKeyField(KeyDraft& draft, const QString& placeholder, QWidget* parent)
    : QWidget(parent), draft_(draft), placeholder_(placeholder) {
  static const bool accessible = [] {
    QAccessible::installFactory(maskedKeyFieldAccessible);
    return true;
  }();
  (void)accessible;
  setFocusPolicy(Qt::StrongFocus);
  // With input methods off, text enters only through keyPressEvent and paste, which both put it
  // into the draft.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setCursor(Qt::IBeamCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(placeholder);
}

QSize MaskedKeyField::sizeHint() const {
  return QSize(220, fontMetrics().height() + 12);
}

QSize MaskedKeyField::minimumSizeHint() const {
  return QSize(80, fontMetrics().height() + 12);
}

void MaskedKeyField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionFrame frame;
  frame.initFrom(this);
  frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, this);
  frame.midLineWidth = 0;
  frame.state |= QStyle::State_Sunken;
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, &painter, this);
  const QRect inner = rect().adjusted(8, 0, -8, 0);
  const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
  const int alignment = Qt::AlignVCenter | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft);
  if (draft_.isEmpty()) {
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(inner, alignment, placeholder_);
  } else {
    const QString bullets(static_cast<qsizetype>(std::min<std::size_t>(draft_.characterCount(), 200)),
                          QChar(0x2022));
    // The space the bullets take up serves both the highlight and the caret, which stands just
    // past the last bullet: on the left when the layout runs right to left.
    const QRect shown = painter.fontMetrics().boundingRect(inner, alignment, bullets);
    if (allSelected_) painter.fillRect(shown, palette().color(QPalette::Highlight));
    painter.setPen(palette().color(allSelected_ ? QPalette::HighlightedText : QPalette::Text));
    painter.drawText(inner, alignment, bullets);
    if (hasFocus() && !allSelected_) {
      const int x = rightToLeft ? shown.left() - 1 : shown.right() + 1;
      painter.fillRect(QRect(x, inner.center().y() - 7, 1, 14), palette().color(QPalette::Text));
    }
  }
  if (hasFocus() && draft_.isEmpty()) {
    const int x = rightToLeft ? inner.right() : inner.left();
    painter.fillRect(QRect(x, inner.center().y() - 7, 1, 14), palette().color(QPalette::Text));
  }
}

void MaskedKeyField::setPlaceholder(const QString& placeholder) {
  setAccessibleName(placeholder);
  if (placeholder == placeholder_) return;
  placeholder_ = placeholder;
  update();
}

// Call it after the draft has been altered: slots connected to edited() may read the draft at once
// and must find the new text.
void MaskedKeyField::changed() {
  allSelected_ = false;
  update();
  Q_EMIT edited();
}

void MaskedKeyField::replaceSelection() {
  if (allSelected_) draft_.eraseText();
}

void MaskedKeyField::paste() {
  if (!isEnabled()) return;
  QString pasted = QApplication::clipboard()->text();
  if (pasted.isEmpty()) return;
  // beginEdit comes before the erasing, so removing the selected text and inserting the new one
  // belong to a single edit.
  draft_.beginEdit();
  replaceSelection();
  appendWiped(draft_, pasted);
  changed();
}

void MaskedKeyField::selectAll() {
  allSelected_ = !draft_.isEmpty();
  update();
}

void MaskedKeyField::cut() {
  if (!isEnabled() || !allSelected_) return;
  draft_.beginEdit();
  draft_.eraseText();
  changed();
}

void MaskedKeyField::copy() {
  // The key never goes to the clipboard, where every program could read it.
}

void MaskedKeyField::undo() {
  if (!isEnabled() || !draft_.canUndo()) return;
  draft_.undo();
  changed();
}

void MaskedKeyField::redo() {
  if (!isEnabled() || !draft_.canRedo()) return;
  draft_.redo();
  changed();
}

bool MaskedKeyField::event(QEvent* event) {
  // The window's shortcuts for the same commands would take these keys before the field sees them.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Keep this list in step with keyPressEvent. Accepting runs nothing yet: Qt then delivers the
    // key as an ordinary press, and keyPressEvent carries out the command.
    for (QKeySequence::StandardKey command : {QKeySequence::Paste, QKeySequence::SelectAll, QKeySequence::Cut,
                                              QKeySequence::Copy, QKeySequence::Undo, QKeySequence::Redo}) {
      if (key->matches(command)) {
        event->accept();
        return true;
      }
    }
  }
  return QWidget::event(event);
}

void MaskedKeyField::keyPressEvent(QKeyEvent* event) {
  if (!isEnabled()) return;
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    Q_EMIT submitted();
    return;
  }
  // Commands are matched before event->text() is read, so that key combinations do not end up in
  // the draft as characters.
  if (event->matches(QKeySequence::SelectAll)) return selectAll();
  if (event->matches(QKeySequence::Paste)) return paste();
  if (event->matches(QKeySequence::Cut)) return cut();
  if (event->matches(QKeySequence::Copy)) return copy();
  if (event->matches(QKeySequence::Undo)) return undo();
  if (event->matches(QKeySequence::Redo)) return redo();
  // With the caret behind the last character, Backspace and Delete do the same. An empty draft
  // returns before beginEdit, so no edit is begun that changes nothing.
  if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
    if (draft_.isEmpty()) return;
    draft_.beginEdit();
    if (allSelected_) {
      draft_.eraseText();
    } else {
      draft_.removeLast();
    }
    return changed();
  }
  QString typed = event->text();
  // Arrows, Escape and the like carry no printable text; the base class leaves them unhandled, so
  // they travel on to the parent.
  if (typed.isEmpty() || !typed.at(0).isPrint()) {
    QWidget::keyPressEvent(event);
    return;
  }
  draft_.beginEdit();
  replaceSelection();
  appendWiped(draft_, typed);
  changed();
}

void MaskedKeyField::mousePressEvent(QMouseEvent* event) {
  // A click drops the selection but places no caret, as there is only one position for it.
  allSelected_ = false;
  setFocus(Qt::MouseFocusReason);
  update();
  QWidget::mousePressEvent(event);
}

void MaskedKeyField::focusInEvent(QFocusEvent* event) {
  update();
  QWidget::focusInEvent(event);
}

void MaskedKeyField::focusOutEvent(QFocusEvent* event) {
  // Otherwise the first character typed after coming back would replace the whole key.
  allSelected_ = false;
  update();
  QWidget::focusOutEvent(event);
}

void MaskedKeyField::changeEvent(QEvent* event) {
  // The palette colours used in paintEvent can differ for a disabled field.
  if (event->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(event);
}

}  // namespace glossweave
