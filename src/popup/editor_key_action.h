#pragma once

#include <Qt>

namespace glossweave {

// What a key press in the composer's editor does. While an input method is composing, every key is
// the input method's. Return and keypad Enter submit with no modifier or with Ctrl alone, and insert a
// line break with Shift alone; Escape (any modifiers) escapes; everything else is ordinary editing.
// Only Shift, Ctrl, Alt and Meta count (the keypad flag is ignored).
enum class EditorKeyAction { platform, submit, newline, escape };

EditorKeyAction editorKeyAction(int key, Qt::KeyboardModifiers modifiers, bool composing);

// What a key press reaching the popup panel itself does (the editor did not take it): Ctrl+Shift+C
// copies the translation, Ctrl+Return or Ctrl+Enter submits the composer, Escape escapes.
enum class PanelKeyAction { none, copy, submit, escape };

PanelKeyAction panelKeyAction(int key, Qt::KeyboardModifiers modifiers, bool composing);

}  // namespace glossweave
