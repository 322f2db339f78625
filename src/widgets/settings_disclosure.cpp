/*
 * Folds a content widget away under a clickable title row and animates the change. A click on the
 * header writes the opposite of the caller's flag and calls refresh(), which reads the flag back
 * and compares it with what is shown. From there fadeContent() drives the content's opacity while
 * a second animation turns the chevron. Each animation starts from the value drawn at that moment,
 * so a click halfway through reverses the movement without a jump.
 */
#include "widgets/settings_disclosure.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "widgets/popup_symbol.h"

namespace glossweave {

class SettingsDisclosure::Header : public QWidget {
 public:
  explicit Header(SettingsDisclosure& owner) : QWidget(&owner), owner_(owner) {
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(22);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row = new QHBoxLayout(this);
    // Uses row, so the layout has to exist by now.
    placeTitle();
    row->setSpacing(6);
    title = new QLabel(this);
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    row->addWidget(title, 1, Qt::AlignVCenter);
    setAccessibleName(QString());
  }

  QLabel* title;
  QHBoxLayout* row;
  double rotation = 0;

  // The chevron's 12-pixel column and the spacing sit on the leading side.
  void placeTitle() {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Contents margins are physical sides that Qt does not mirror: left to right gives 18 on the
    // left, right to left 18 on the right.
    row->setContentsMargins(rtl ? 0 : 12 + 6, 0, rtl ? 12 + 6 : 0, 0);
  }

 protected:
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange) {
      placeTitle();
      // An expanded chevron rests at 90 or -90 depending on the direction, so its target has
      // changed.
      owner_.refresh();
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    owner_.setExpanded_(!owner_.isExpanded_());
    owner_.refresh();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // The chevron sits on the first line of the title.
    const double lineHeight = title->fontMetrics().height();
    // Centres the 10-pixel symbol on one line: with a line height of 16 it starts 3 pixels below
    // the title's top.
    const double top = title->geometry().top() + (lineHeight - 10) / 2;
    const QRectF box(rtl ? width() - 12 : 0, top, 12, 10);
    painter.translate(box.center());
    painter.rotate(rotation);
    // Painter transforms reach the points in reverse order, so the chevron is first flipped to
    // point left and then turned by -90, which makes it point down when expanded, as 90 does left
    // to right.
    if (rtl) painter.scale(-1, 1);
    QColor color = palette().color(QPalette::WindowText);
    color.setAlphaF(0.55f);
    drawPopupSymbol(painter, PopupSymbol::chevronForward, QRectF(-5, -5, 10, 10), color);
  }

 private:
  SettingsDisclosure& owner_;
};

SettingsDisclosure::SettingsDisclosure(QString title, QWidget* content, std::function<bool()> isExpanded,
                                       std::function<void(bool)> setExpanded, QWidget* parent)
    : QWidget(parent),
      content_(content),
      isExpanded_(std::move(isExpanded)),
      setExpanded_(std::move(setExpanded)) {
  // Made before the header, whose direction changes refresh the section.
  turn_ = new QVariantAnimation(this);
  turn_->setDuration(180);
  turn_->setEasingCurve(QEasingCurve::OutCubic);
  connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    header_->rotation = value.toDouble();
    header_->update();
  });
  // The content's fade follows the chevron's turn; the content leaves the layout when it has faded out.
  fade_ = new QVariantAnimation(this);
  fade_->setDuration(180);
  fade_->setEasingCurve(QEasingCurve::OutCubic);
  connect(fade_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { applyOpacity(value.toDouble()); });
  // A fade stopped on the way does not emit finished, so this runs only for one that reached its
  // end, and showing_ tells which end that was.
  connect(fade_, &QVariantAnimation::finished, this, [this] {
    if (!showing_) content_->setVisible(false);
    applyOpacity(1);
  });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new Header(*this);
  header_->title->setText(title);
  column->addWidget(header_);
  content_->setParent(this);
  // An explicit hide keeps the content hidden when the section itself is shown, in step with
  // showing_ starting as false; the refresh() below may reveal it.
  content_->setVisible(false);
  column->addWidget(content_);
  refresh();
  header_->rotation = chevronRotation();
}

void SettingsDisclosure::setTitle(const QString& title) {
  header_->title->setText(title);
}

void SettingsDisclosure::refresh() {
  // A direction change can call this while the header is still being built, before header_ is
  // assigned.
  if (header_ == nullptr) return;
  const bool expanded = isExpanded_();
  if (expanded != showing_) fadeContent(expanded);
  const double target = chevronRotation();
  // Matching the target is not enough while a turn runs: just after a start from 0 towards 90 the
  // angle may still be 0, and a request for 0 must stop that turn.
  if (header_->rotation == target && turn_->state() != QAbstractAnimation::Running) return;
  turn_->stop();
  if (reducedMotion_ || !isVisible()) {
    header_->rotation = target;
    header_->update();
    return;
  }
  turn_->setStartValue(header_->rotation);
  turn_->setEndValue(target);
  turn_->start();
}

double SettingsDisclosure::shownChevronRotation() const {
  return header_->rotation;
}

void SettingsDisclosure::fadeContent(bool show) {
  showing_ = show;
  // A fade to 0 interrupted at 0.4 climbs back from 0.4; with no fade running, showing starts at 0
  // and hiding at 1.
  const double from = fade_->state() == QAbstractAnimation::Running ? opacity_ : (show ? 0.0 : 1.0);
  fade_->stop();
  if (reducedMotion_ || !isVisible()) {
    content_->setVisible(show);
    applyOpacity(1);
    return;
  }
  // Content that fades out stays in the layout until the finished handler hides it.
  content_->setVisible(true);
  applyOpacity(from);
  fade_->setStartValue(from);
  fade_->setEndValue(show ? 1.0 : 0.0);
  fade_->start();
}

void SettingsDisclosure::applyOpacity(double opacity) {
  opacity_ = opacity;
  if (opacity >= 1) {
    // At rest the content draws without an effect of its own.
    content_->setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(content_->graphicsEffect());
  if (effect == nullptr) {
    // The content owns its effect, and setting a null one above deletes it, so each fade from rest
    // makes a new effect and later steps reuse it.
    effect = new QGraphicsOpacityEffect(content_);
    content_->setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

bool SettingsDisclosure::isShowingContent() const {
  return showing_;
}

double SettingsDisclosure::shownContentOpacity() const {
  // opacity_ rests at 1 for hidden content as well, so hiding is checked first. isHidden() looks
  // at the content's own state, so a hidden window around the section does not count.
  if (content_->isHidden()) return 0;
  return opacity_;
}

double SettingsDisclosure::chevronRotation() const {
  if (!isExpanded_()) return 0;
  return layoutDirection() == Qt::RightToLeft ? -90 : 90;
}

}  // namespace glossweave

namespace glossweave {
QWidget* SettingsDisclosure::header() const {
  return header_;
}
}  // namespace glossweave
