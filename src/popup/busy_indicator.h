#pragma once

#include <QTimer>
#include <QWidget>

namespace glossweave {

// A small spinning arc that says "working"; still under reduced motion.
class BusyIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit BusyIndicator(int size, QWidget* parent = nullptr);
  void setReducedMotion(bool reduced);
  bool reducedMotion() const { return reducedMotion_; }
  QSize sizeHint() const override { return QSize(size_, size_); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int size_;
  int angle_ = 0;
  bool reducedMotion_ = false;
  QTimer timer_;
};

}  // namespace glossweave
