#pragma once

// The popup's window: a frameless, always-on-top tool window 340 pixels wide that can be shown
// without taking focus, drawn as a rounded translucent sheet (opaque under reduced transparency),
// with the popup's keys: Ctrl+Shift+C copies the translation, Ctrl+Return submits the composer and
// Escape dismisses. Keys the focused editor acts on never reach these handlers as well.
//
// Without a compositing manager an X11 window cannot be translucent (its clear pixels show black):
// the panel is then shaped to its rounded outline, opaque, with a plain border.

#include <QPainterPath>
#include <QWidget>
#include <functional>
#include <memory>

#include "popup/popup_window_controller.h"
#include "popup/x11_window_state.h"

namespace glossweave {

class TranslatorPanel : public QWidget, public PopupPanelPort {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340;

  explicit TranslatorPanel(QWidget* parent = nullptr);

  // Whether the panel may become the active window (a selection-read notice never takes focus).
  void setAcceptsKeyboardFocus(bool accepts) override;
  bool acceptsKeyboardFocus() const { return acceptsKeyboardFocus_; }
  void setReducedTransparency(bool reduced);
  // Whether a compositing manager blends the panel's translucent pixels; asked of the window system
  // when the panel is shown (tests may replace the question).
  bool composited() const { return composited_; }
  void setCompositingTest(std::function<bool()> test) { compositingTest_ = std::move(test); }
  // The rounded outline of the panel at its size.
  QPainterPath outline() const;

  // Hosts the content at the panel's width; the content's wanted height is `contentHeight()`.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  // The content's height at the panel's width: 44 until content is hosted or when it reports none.
  int contentHeight() const;

  // The window as the popup controller drives it.
  bool isVisible() const override { return QWidget::isVisible(); }
  bool isKey() const override { return isActiveWindow(); }
  bool isExposed() const override;
  Rect frame() const override;
  std::optional<Rect> screenVisibleFrame() const override;
  void setFrame(const Rect& frame) override;
  void orderOut() override { hide(); }
  void orderFront() override;
  void makeKey() override;

  // What the window system tells the controller: the panel became the active window, was shown,
  // hidden or covered, or the user asked to close it (it never closes itself).
  std::function<void()> onActivated;
  std::function<void()> onExposureChanged;
  std::function<void()> onCloseRequest;
  // The hosted content's wanted size may have changed (its layout asked to be redone).
  std::function<void()> onContentSizeChanged;

  std::function<void()> onSubmit;
  std::function<void()> onCopyTranslation;
  std::function<void()> onEscape;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Asks whether a compositor runs and shapes the window when none does.
  void updateComposition();

  QWidget* content_ = nullptr;
  bool acceptsKeyboardFocus_ = true;
  bool reducedTransparency_ = false;
  bool watchingExposure_ = false;
  bool composited_ = true;
  std::function<bool()> compositingTest_;
};

}  // namespace glossweave
