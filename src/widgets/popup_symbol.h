#pragma once

// The small symbols of the popup's buttons and of the collapsible section, drawn in code so that they
// look the same on every desktop and icon theme, and a borderless button that shows one.

#include <QAbstractButton>
#include <QColor>
#include <QRectF>

class QPainter;

namespace glossweave {

enum class PopupSymbol {
  xmark,
  stopFill,
  arrowClockwise,
  docOnDoc,
  checkmark,
  arrowUpCircleFill,
  chevronForward,
  arrowForward
};

// Draws the symbol centred in `rect` (square symbols use its smaller side).
void drawPopupSymbol(QPainter& painter, PopupSymbol symbol, const QRectF& rect, const QColor& color);

class SymbolButton : public QAbstractButton {
  Q_OBJECT

 public:
  // `symbolSize` is the symbol's height in logical pixels; the button is `boxSize` square.
  SymbolButton(PopupSymbol symbol, int symbolSize, int boxSize, QWidget* parent = nullptr);

  void setSymbol(PopupSymbol symbol);
  PopupSymbol symbol() const { return symbol_; }
  QSize sizeHint() const override { return QSize(box_, box_); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PopupSymbol symbol_;
  int symbolSize_;
  int box_;
};

}  // namespace glossweave
