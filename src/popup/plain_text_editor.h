#pragma once

// The composer's multi-line plain-text field. Return submits, Shift+Return breaks the line, Escape
// escapes, and while an input method is composing every key is the input method's. It takes its text,
// label, direction and focus request from the values the composer gives it at each update, touching
// the widget only for what changed, and reports every edit back.

#include <QPlainTextEdit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "popup/native_text_metrics.h"

namespace glossweave {

class PlainTextEditor : public QPlainTextEdit {
  Q_OBJECT

 public:
  struct Values {
    std::string text;
    std::string accessibilityLabel;
    Qt::LayoutDirection layoutDirection = Qt::LeftToRight;
    // The newest request to take keyboard focus.
    std::optional<std::uint64_t> focusRequest;
    // Whether the request is still wanted (the caller then marks it taken).
    std::function<bool(std::uint64_t)> consumeFocusRequest;
    std::function<void(const std::string&)> onTextChanged;
    std::function<void()> onSubmit;
    std::function<void()> onEscape;
  };

  static constexpr int kMinimumHeight = 32;
  static constexpr int kMaximumHeight = 64;
  static constexpr int kDefaultWidth = 270;

  explicit PlainTextEditor(QWidget* parent = nullptr);

  void update(Values values);

  // True while an input method shows text it has not committed.
  bool isComposing() const { return composing_; }
  // The height for a width: the text measured at the width less the insets, plus the insets, kept
  // between 32 and 64.
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyText(const std::string& text);
  void updateScrolling();
  void scheduleFocus(std::uint64_t request);
  // Takes focus for the pending request when the window is shown and active; otherwise leaves the
  // request pending until the window becomes active.
  void tryFocus();

  int layoutWidth_ = kDefaultWidth;
  Values values_;
  std::optional<std::string> lastAccessibilityLabel_;
  std::optional<Qt::LayoutDirection> lastLayoutDirection_;
  std::optional<std::uint64_t> lastFocusRequest_;
  std::optional<std::uint64_t> pendingFocusRequest_;
  QObject* watchedWindow_ = nullptr;
  bool composing_ = false;
  bool applying_ = false;
  mutable NativeTextMetrics metrics_;
};

}  // namespace glossweave
