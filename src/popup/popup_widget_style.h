#pragma once

// Shared looks of the popup's widgets.

#include <QFont>

class QWidget;

namespace glossweave {

// A slim scroll bar without arrows over the text, for the popup's text views.
inline constexpr const char* kSlimScrollBar =
    "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
    "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 110); border-radius: 3px; min-height: "
    "18px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }";

// The interface font at a pixel size (the popup's sizes are logical pixels).
QFont popupFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// Dimmed text for explanations and status lines (`level` 2 secondary, 3 tertiary).
void setSecondaryStyle(QWidget* widget, int level = 2);

}  // namespace glossweave
