#pragma once

// Glossweave's glyph, drawn in code: two circular arrows chasing each other round a lightning bolt,
// in a design space of 20 by 18 units (y upward) scaled into any rectangle. A readiness between 0 and
// 1 fills the bolt with an accent colour and enlarges it by up to 8 %.

#include <QColor>
#include <QImage>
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

// The tray icon's pictures.
class StatusItemIcon {
 public:
  StatusItemIcon() = delete;

  static constexpr int kWidth = 20;
  static constexpr int kHeight = 18;

  // The icon for a readiness at a device pixel ratio. At most 0.001 it is the plain outline in the
  // panel's foreground (the counterpart of a template image); above, the coloured glyph whose accent
  // follows the panel's dark or light appearance.
  static QImage image(double readiness, bool darkPanel, double devicePixelRatio = 1.0);
  static bool isPlainOutline(double readiness) { return readiness <= 0.001; }

  // Draws the icon into `target` (logical pixels) for a tray icon of that size: the glyph keeps its
  // proportions at 18/22 of the height (as on a 22-pixel bar) and, at the painter's device pixel
  // ratio, its box starts and ends on whole device pixels, so that it is drawn for the pixels it gets
  // rather than scaled from another size.
  static void paint(QPainter* painter, const QRectF& target, double readiness, bool darkPanel);
  // The glyph's box inside `target` at a device pixel ratio, in logical pixels.
  static QRectF glyphRect(const QRectF& target, double devicePixelRatio);
};

}  // namespace glossweave
