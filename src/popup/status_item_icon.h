#pragma once

// The tray icon's pictures: the brand glyph drawn for the panel it sits on.

#include <QImage>
#include <QRectF>

class QPainter;

namespace glossweave {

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
