#pragma once

// Glossweave's glyph, drawn in code: two circular arrows chasing each other round a lightning bolt,
// in a design space of 20 by 18 units (y upward) scaled into any rectangle. A readiness between 0 and
// 1 fills the bolt with an accent colour and enlarges it by up to 8 %.

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace glossweave {

class BrandMark {
 public:
  BrandMark() = delete;

  // The accent on a dark panel (and of the help pictures), and on a light one.
  static QColor darkActiveBoltColor() { return QColor::fromRgbF(0.99f, 0.78f, 0.16f, 1.0f); }
  static QColor lightActiveBoltColor() { return QColor::fromRgbF(0.87f, 0.47f, 0.02f, 1.0f); }

  // The two arrows (arcs and heads) and the bolt, in design units with y upward; made once.
  static const QPainterPath& statusArrowsPath();
  static const QPainterPath& sharedBoltPath();
  static QPainterPath cycleArrowsPath(double wingLength);

  // Draws into the painter; nothing without one (or one that is not active).
  static void drawStatusIcon(QPainter* painter, const QRectF& rect, double readiness,
                             const QColor& foreground, const QColor& accent);
};

}  // namespace glossweave
