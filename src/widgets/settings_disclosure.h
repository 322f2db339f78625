#pragma once

// The application's one collapsible section: a full-width row with a small chevron and a title that
// shows or hides its content when clicked anywhere on the row. The caller owns the expanded flag:
// the section reads it through `isExpanded` and writes a click through `setExpanded`, and shows the
// flag's new value at the next refresh(). The chevron turns a quarter clockwise when expanded, the
// other way round in a right-to-left layout, and the content fades in and out with the turn.

#include <QVariantAnimation>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace glossweave {

class SettingsDisclosure : public QWidget {
  Q_OBJECT

 public:
  SettingsDisclosure(QString title, QWidget* content, std::function<bool()> isExpanded,
                     std::function<void(bool)> setExpanded, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  // Under reduced motion the chevron jumps and the content appears and disappears at once; otherwise
  // both follow one 0.18 s ease-out: the chevron turns and the content fades.
  void setReducedMotion(bool reduced) { reducedMotion_ = reduced; }
  bool reducedMotion() const { return reducedMotion_; }
  // The chevron's turn as drawn now (between the old and the new turn while it animates).
  double shownChevronRotation() const;
  // Reads the caller's flag again.
  void refresh();
  // Whether the section shows its content (also while it is still fading in).
  bool isShowingContent() const;
  // The content's opacity as drawn now: 1 at rest, between 0 and 1 while it fades.
  double shownContentOpacity() const;
  // The chevron's turn in degrees: 0 collapsed, 90 expanded, -90 expanded right to left.
  double chevronRotation() const;
  QWidget* header() const;

 private:
  class Header;
  Header* header_ = nullptr;
  QWidget* content_;
  std::function<bool()> isExpanded_;
  std::function<void(bool)> setExpanded_;
  bool reducedMotion_ = false;
  QVariantAnimation* turn_ = nullptr;
  QVariantAnimation* fade_ = nullptr;
  bool showing_ = false;
  double opacity_ = 1;

  void fadeContent(bool show);
  void applyOpacity(double opacity);
};

}  // namespace glossweave
