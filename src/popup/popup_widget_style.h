#pragma once

// Shared looks of the popup's widgets.

#include <QFont>

class QWidget;

namespace glossweave {

// The interface font at a pixel size (the popup's sizes are logical pixels).
QFont popupFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// Dimmed text for explanations and status lines (`level` 2 secondary, 3 tertiary).
void setSecondaryStyle(QWidget* widget, int level = 2);

}  // namespace glossweave
