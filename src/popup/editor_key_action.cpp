/*
 * Turns a key, its modifiers and the composing flag into one action, first for the editor and then
 * for the panel. Nothing is stored between calls, so the editor can ask about the same press at
 * the shortcut stage and again at the key press and get one answer.
 */
#include "popup/editor_key_action.h"

namespace glossweave {

namespace {
// The tests below compare for equality, so the keypad flag that Qt sets on keypad Enter has to be
// masked off first or they would fail.
constexpr Qt::KeyboardModifiers kCounted =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

bool isReturn(int key) {
  return key == Qt::Key_Return || key == Qt::Key_Enter;
}
}  // namespace

EditorKeyAction editorKeyAction(int key, Qt::KeyboardModifiers modifiers, bool composing) {
  if (composing) return EditorKeyAction::platform;
  const Qt::KeyboardModifiers counted = modifiers & kCounted;
  if (isReturn(key)) {
    if (counted == Qt::NoModifier || counted == Qt::ControlModifier) return EditorKeyAction::submit;
    if (counted == Qt::ShiftModifier) return EditorKeyAction::newline;
    return EditorKeyAction::platform;
  }
  if (key == Qt::Key_Escape) return EditorKeyAction::escape;
  return EditorKeyAction::platform;
}

PanelKeyAction panelKeyAction(int key, Qt::KeyboardModifiers modifiers, bool composing) {
  if (composing) return PanelKeyAction::none;
  if (key == Qt::Key_Escape) return PanelKeyAction::escape;
  const Qt::KeyboardModifiers counted = modifiers & kCounted;
  // Exact match: Ctrl+Shift+Alt+C gives none.
  if (counted == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_C) return PanelKeyAction::copy;
  if (counted == Qt::ControlModifier && isReturn(key)) return PanelKeyAction::submit;
  return PanelKeyAction::none;
}

}  // namespace glossweave
