#pragma once

// The help guide's pictures, drawn in code: a dark card holding one of five small scenes that imitate
// what the user sees (a chat window with selected text, the tray icon clicked, the popup while
// refining and with the refined result, the tray menu opened on Settings). `compact` chooses the
// smaller sizes of the page (the enlargement uses the larger). Scenes are always laid out left to right.

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QWidget>

#include <optional>

#include "base/executor.h"
#include "base/weak_guard.h"

#include "settings/illustration_shapes.h"

namespace glossweave {

enum class HelpGuideTopic { translate = 0, openSettings = 1, shortcuts = 2 };
enum class TranslateGuideStep { selectText = 0, clickMenuBar = 1, refineTone = 2, refinedResult = 3 };

// Draws the card with the scene for the topic and step into `rect`.
void drawHelpIllustration(QPainter& painter, const QRectF& rect, HelpGuideTopic topic,
                          TranslateGuideStep step, bool compact);

// Draws one text of a scene in its own writing direction (the scene itself never mirrors), so that an
// Arabic text keeps its word order; `flags` as QPainter::drawText's.
void drawIllustrationText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                          const QColor& colour, int flags);

// The status glyph as it looks idle (outlined bolt) or ready (filled yellow bolt), 20 by 18 points.
QImage guideBrandIcon(bool active);

// The mouse with one lit button, the arrow pointer and the I-beam, filling `rect`.
void drawMouseClickGlyph(QPainter& painter, const QRectF& rect, MouseButtonSide button);
void drawPointerCursor(QPainter& painter, const QRectF& rect);
void drawIBeamCursor(QPainter& painter, const QRectF& rect);

// The walkthrough's change of step: 0.18 s, easing in and out.
inline constexpr Duration kHelpStepAnimationDuration = std::chrono::milliseconds(180);
// How far a step change has come after `elapsed`: 0 at the start, 1 once it is over, eased in and out.
double helpStepAnimationProgress(Duration elapsed);

class HelpGuideIllustration : public QWidget {
  Q_OBJECT
 public:
  HelpGuideIllustration(HelpGuideTopic topic, TranslateGuideStep step, bool compact,
                        QWidget* parent = nullptr);
  ~HelpGuideIllustration() override;

  // Fades in from the picture of step `from` to this one, on the executor's clock (redrawn about every
  // 16 ms until it is over).
  void animateFrom(TranslateGuideStep from, Executor& executor);
  // How far the fade has come: 1 when there is none.
  double animationProgress() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tick();

  HelpGuideTopic topic_;
  TranslateGuideStep step_;
  bool compact_;
  struct Fade {
    TranslateGuideStep from;
    Executor* executor;
    MonotonicTime start;
  };
  std::optional<Fade> fade_;
  TimerHandle timer_;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
