#pragma once

// Small controls shared by the settings pages: the collapsible section, the prominent button, the
// selectable error text, secondary notes and the masked API-key field.

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>

#include "settings/key_draft.h"
#include "widgets/settings_disclosure.h"

namespace glossweave {

// A page's collapsible section: the application's shared section over `content`, which stands under
// the title, indented like it and `topPadding` points below it. The page owns the expanded flag
// (`isExpanded` reads it, `setExpanded` stores a click). The chevron turns unless the desktop asks for
// reduced motion, as read at each click.
SettingsDisclosure* makeSection(const QString& title, QWidget* content, int topPadding,
                                std::function<bool()> isExpanded, std::function<void(bool)> setExpanded);

// Whether the desktop asks for reduced motion, as seen from a widget inside the settings window (or a
// sheet of it); false outside one.
bool reducesMotion(const QWidget* widget);

// The prominent action button of a page.
QPushButton* makePrimaryButton(const QString& title, QWidget* parent = nullptr);
// A long error wraps over several lines and can be selected and copied.
QLabel* makeErrorLabel(const QString& message, QWidget* parent = nullptr);
// Secondary text of the given size; wrapping unless it stands in a row.
QLabel* makeNote(const QString& text, int pixelSize, QWidget* parent = nullptr, bool wraps = true);
// Gives a label the secondary colour and a font size.
void makeSecondary(QLabel* label, int pixelSize);
QString qt(const std::string& text);
// A symbol followed by a text, the symbol on the leading side in either writing direction (a symbol
// is neutral to the bidirectional algorithm, so the interface direction is marked explicitly).
QString withLeadingSymbol(const QString& symbol, const QString& text, int spaces = 1);

// The masked field in which the user types an API key. The text is kept only in the KeyDraft the page
// owns (never in a Qt string that outlives a key press) and drawn as bullets; nothing of it is logged.
// Return submits. It answers the standard editing commands as a line edit does, both as keys and as the
// slots the window's Edit actions call on the focused widget: paste, select all (the next key or paste
// replaces the whole text, Backspace or Delete empties it), undo and redo of the last change. As in a
// password field, copy and cut never put the key on the clipboard: copy does nothing and cut deletes
// the selection.
class MaskedKeyField : public QWidget {
  Q_OBJECT

 public:
  MaskedKeyField(KeyDraft& draft, const QString& placeholder, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void setPlaceholder(const QString& placeholder);
  bool isAllSelected() const { return allSelected_; }
  // How many characters the key has (each shown as a dot).
  std::size_t characterCount() const { return draft_.characterCount(); }

 public Q_SLOTS:
  void paste();
  void selectAll();
  void cut();
  void copy();
  void undo();
  void redo();

 Q_SIGNALS:
  void edited();
  void submitted();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The text changes: the selection goes, the page hears of it.
  void changed();
  // Replaces the whole text when it is selected, before new text goes in.
  void replaceSelection();

  KeyDraft& draft_;
  QString placeholder_;
  bool allSelected_ = false;
};

}  // namespace glossweave
