#pragma once

// Assistive tools reach the application's windows through its accessible root, whose children Qt
// lists without pop-up windows: a shown menu (the tray icon's) and its entries were in no tree a
// screen reader walks. `showMenusInAccessibleTree()` gives the application a root that lists every
// shown menu too, beside the other windows. Called before the QApplication is made, or before any
// assistive tool has asked for its root.

namespace glossweave {

void showMenusInAccessibleTree();

}  // namespace glossweave
