#pragma once

// The popup's window: a frameless, always-on-top tool window 340 pixels wide that can be shown
// without taking focus, drawn as a rounded translucent sheet (opaque under reduced transparency),
// with the popup's keys: Ctrl+Shift+C copies the translation, Ctrl+Return submits the composer and
// Escape dismisses. Keys the focused editor acts on never reach these handlers as well.

#include <QWidget>
#include <functional>

namespace glossweave {

class TranslatorPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340;

  explicit TranslatorPanel(QWidget* parent = nullptr);

  // Whether the panel may become the active window (a selection-read notice never takes focus).
  void setAcceptsKeyboardFocus(bool accepts);
  bool acceptsKeyboardFocus() const { return acceptsKeyboardFocus_; }
  void setReducedTransparency(bool reduced);

  // Hosts the content at the panel's width; the content's wanted height is `contentHeight()`.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  // The content's height at the panel's width: 44 until content is hosted or when it reports none.
  int contentHeight() const;

  std::function<void()> onSubmit;
  std::function<void()> onCopyTranslation;
  std::function<void()> onEscape;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  bool acceptsKeyboardFocus_ = true;
  bool reducedTransparency_ = false;
};

}  // namespace glossweave
