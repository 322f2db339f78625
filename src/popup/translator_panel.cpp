/*
 * Draws a frameless, always-on-top rounded window around one content widget and turns its Qt
 * events into optional callbacks, so the owner decides what a key, a close request or a change of
 * size, activation or exposure leads to. Showing the panel first tests for a compositing manager;
 * the answer, kept in `composited_`, then selects translucent antialiased painting or an opaque
 * sheet cut by a window mask. The exposure callback is driven by show, hide, window-state and
 * native expose events together.
 */
#include "popup/translator_panel.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "popup/editor_key_action.h"
#include "popup/plain_text_editor.h"

namespace glossweave {

TranslatorPanel::TranslatorPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("Glossweave"));
  // Showing the panel leaves the keyboard focus where it is; only makeKey() asks for activation.
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Leaves the corners outside the rounded outline see-through while a compositing manager runs.
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(kWidth);
  resize(kWidth, 44);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The controller gives the panel its content's height for the panel's width; the layout must not
  // hold it to the content's minimum height, which wrapped labels compute for a narrower width.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  compositingTest_ = [] { return compositingManagerRunning(); };
}

// Returns early on an unchanged value because changing a window flag makes Qt hide a visible
// window, which then has to be shown again.
void TranslatorPanel::setAcceptsKeyboardFocus(bool accepts) {
  if (accepts == acceptsKeyboardFocus_) return;
  acceptsKeyboardFocus_ = accepts;
  setWindowFlag(Qt::WindowDoesNotAcceptFocus, !accepts);
}

void TranslatorPanel::setReducedTransparency(bool reduced) {
  reducedTransparency_ = reduced;
  update();
}

// Null leaves the panel empty. The old widget is deleted later, from the event loop, so content
// may be replaced from within one of its own handlers.
void TranslatorPanel::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) layout()->addWidget(content_);
}

// Falls back to 44, the constructor's starting height, when there is no content or it reports no
// positive height (a widget without a valid size hint gives -1).
int TranslatorPanel::contentHeight() const {
  if (!content_) return 44;
  const int height =
      content_->hasHeightForWidth() ? content_->heightForWidth(kWidth) : content_->sizeHint().height();
  return height > 0 ? height : 44;
}

bool TranslatorPanel::event(QEvent* event) {
  // The base class handles the event first and its result is returned, whatever the callback does.
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest && onContentSizeChanged) onContentSizeChanged();
  return handled;
}

// While the focused editor is composing input, that state is passed along so the key can be judged
// differently. A chosen action accepts the event even if its callback is unset, so the key goes no
// further.
void TranslatorPanel::keyPressEvent(QKeyEvent* event) {
  auto* editor = qobject_cast<PlainTextEditor*>(focusWidget());
  const bool composing = editor != nullptr && editor->isComposing();
  switch (panelKeyAction(event->key(), event->modifiers(), composing)) {
    case PanelKeyAction::copy:
      if (onCopyTranslation) onCopyTranslation();
      event->accept();
      return;
    case PanelKeyAction::submit:
      if (onSubmit) onSubmit();
      event->accept();
      return;
    case PanelKeyAction::escape:
      if (onEscape) onEscape();
      event->accept();
      return;
    case PanelKeyAction::none:
      QWidget::keyPressEvent(event);
      return;
  }
}

QPainterPath TranslatorPanel::outline() const {
  QPainterPath path;
  // The half-pixel inset centres the one-pixel border on whole pixels, so the stroke is not
  // clipped at the window's edge.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  return path;
}

void TranslatorPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPainterPath path = outline();
  if (!composited_) {
    // The window is cut to the outline in whole pixels: an opaque sheet and a plain, solid border
    // drawn on the same pixels, so no translucent pixel is left to show black.
    const QColor sheet = palette().color(QPalette::Window);
    // Fills everything with the border colour first: a sheet of lightness 40 gets a lighter
    // border, one of 240 a darker one.
    painter.fillRect(rect(), sheet.lightness() < 128 ? sheet.lighter(170) : sheet.darker(135));
    QPainterPath inner;
    // One pixel further in than outline(), with the radius reduced from 16 to 15 to match, so a
    // ring of the border colour stays visible.
    inner.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 15, 15);
    painter.setClipRegion(QRegion(inner.toFillPolygon().toPolygon()));
    painter.fillRect(rect(), sheet);
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  QColor sheet = palette().color(QPalette::Window);
  if (!reducedTransparency_) sheet.setAlphaF(0.96f);
  painter.fillPath(path, sheet);
  QColor edge = palette().color(QPalette::WindowText);
  edge.setAlphaF(0.14f);
  painter.setPen(QPen(edge, 1));
  painter.drawPath(path);
}

void TranslatorPanel::updateComposition() {
  // Without a test, compositing is assumed.
  composited_ = !compositingTest_ || compositingTest_();
  if (composited_) {
    if (!mask().isEmpty()) clearMask();
  } else {
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
  }
  update();
}

void TranslatorPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The mask was cut for the old size; a composited panel has none to renew.
  if (!composited_) updateComposition();
}

}  // namespace glossweave

namespace glossweave {

namespace {
Rect rectOf(const QRect& rect) {
  return Rect{double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}
}  // namespace

// Being visible is not enough: the native window must exist and be exposed by the window system.
bool TranslatorPanel::isExposed() const {
  return QWidget::isVisible() && !isMinimized() && windowHandle() != nullptr && windowHandle()->isExposed();
}

Rect TranslatorPanel::frame() const {
  return rectOf(geometry());
}

std::optional<Rect> TranslatorPanel::screenVisibleFrame() const {
  if (!QWidget::isVisible() || screen() == nullptr) return std::nullopt;
  return rectOf(screen()->availableGeometry());
}

void TranslatorPanel::setFrame(const Rect& frame) {
  // Fractions are cut toward zero (10.9 becomes 10), and the fixed width prevails over another
  // width given here.
  setGeometry(QRect(static_cast<int>(frame.x), static_cast<int>(frame.y), static_cast<int>(frame.width),
                    static_cast<int>(frame.height)));
}

void TranslatorPanel::orderFront() {
  show();
  raise();
}

void TranslatorPanel::makeKey() {
  // Does nothing while the window is flagged as refusing focus.
  if (acceptsKeyboardFocus_) activateWindow();
}

void TranslatorPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // ActivationChange comes on losing activation as well, hence the check.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && onActivated) onActivated();
  if (event->type() == QEvent::WindowStateChange && onExposureChanged) onExposureChanged();
}

void TranslatorPanel::showEvent(QShowEvent* event) {
  // A compositing manager may have started or stopped since the panel was last shown.
  updateComposition();
  QWidget::showEvent(event);
  // The window becomes exposed (or covered) after it is shown: follow its expose events too.
  if (windowHandle() != nullptr && !watchingExposure_) {
    windowHandle()->installEventFilter(this);
    watchingExposure_ = true;
  }
  if (onExposureChanged) onExposureChanged();
}

bool TranslatorPanel::eventFilter(QObject* watched, QEvent* event) {
  // The callback is tested again when the queued call runs, since it may have been cleared
  // meanwhile; the call is dropped if the panel is destroyed first.
  if (watched == windowHandle() && event->type() == QEvent::Expose && onExposureChanged) {
    // Report after the window system has applied the change.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (onExposureChanged) onExposureChanged();
        },
        Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void TranslatorPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (onExposureChanged) onExposureChanged();
}

void TranslatorPanel::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open; hiding it is left to the owner.
  event->ignore();
  if (onCloseRequest) onCloseRequest();
}

}  // namespace glossweave
