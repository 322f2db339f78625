#pragma once

// Shared looks of the popup's widgets.

#include <QFont>
#include <QString>

class QWidget;

namespace glossweave {

// A slim scroll bar without arrows beside the text, for the popup's text views. Its 6-pixel handle
// keeps 3 pixels clear on either side: in a right-to-left interface the bar stands at the left, where
// a left-to-right answer's lines begin, and a handle flush with the text touched their first glyph.
inline constexpr const char* kSlimScrollBar =
    "QScrollBar:vertical { width: 12px; background: transparent; margin: 0; }"
    "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 110); border-radius: 3px; min-height: "
    "18px; margin: 0 3px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }";

// The interface font at a pixel size (the popup's sizes are logical pixels).
QFont popupFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// Dimmed text for explanations and status lines (`level` 2 secondary, 3 tertiary).
void setSecondaryStyle(QWidget* widget, int level = 2);

// `text` wrapped at `width` into at most `lines` lines, the lines joined by line breaks and the last
// one cut with an ellipsis when the text is longer: shown in a wrapping label of that width, it takes
// exactly the lines it says (a text elided to twice the width can still wrap into three).
QString elideToLines(const QString& text, const QFont& font, int width, int lines);

}  // namespace glossweave
