#include "popup/translator_panel.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "popup/editor_key_action.h"
#include "popup/plain_text_editor.h"

namespace glossweave {

TranslatorPanel::TranslatorPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("Glossweave"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(kWidth);
  resize(kWidth, 44);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void TranslatorPanel::setAcceptsKeyboardFocus(bool accepts) {
  if (accepts == acceptsKeyboardFocus_) return;
  acceptsKeyboardFocus_ = accepts;
  setWindowFlag(Qt::WindowDoesNotAcceptFocus, !accepts);
}

void TranslatorPanel::setReducedTransparency(bool reduced) {
  reducedTransparency_ = reduced;
  update();
}

void TranslatorPanel::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) layout()->addWidget(content_);
}

int TranslatorPanel::contentHeight() const {
  if (!content_) return 44;
  const int height =
      content_->hasHeightForWidth() ? content_->heightForWidth(kWidth) : content_->sizeHint().height();
  return height > 0 ? height : 44;
}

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

void TranslatorPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor sheet = palette().color(QPalette::Window);
  if (!reducedTransparency_) sheet.setAlphaF(0.96f);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  painter.fillPath(path, sheet);
  QColor edge = palette().color(QPalette::WindowText);
  edge.setAlphaF(0.14f);
  painter.setPen(QPen(edge, 1));
  painter.drawPath(path);
}

}  // namespace glossweave
