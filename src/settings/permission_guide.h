#pragma once

// The three-step picture guide to turning desktop accessibility on: each step's picture, caption and
// the red frames and arrows drawn over the picture at fixed fractions of the displayed picture.

#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace glossweave {

enum class PermissionGuideStep { location = 0, enable = 1, addMissing = 2 };

inline constexpr PermissionGuideStep kPermissionGuideSteps[] = {
    PermissionGuideStep::location, PermissionGuideStep::enable, PermissionGuideStep::addMissing};

// One highlight, in unit coordinates of the displayed picture (origin top left, y downwards).
struct PermissionGuideMarker {
  QRectF bounds;
  QPointF arrowFrom;
  QPointF arrowTo;
};

std::optional<PermissionGuideStep> permissionGuideStepFromRaw(int raw);
std::string_view captionKey(PermissionGuideStep step);
std::string caption(PermissionGuideStep step);
// "accessibility-location" for the first step, "accessibility-guide" for the other two.
std::string_view pictureName(PermissionGuideStep step);
std::span<const PermissionGuideMarker> markers(PermissionGuideStep step);

// The previous and next steps (nothing at the ends).
std::optional<PermissionGuideStep> previousStep(PermissionGuideStep step);
std::optional<PermissionGuideStep> nextStep(PermissionGuideStep step);

// Where a picture of `imageSize` lands when scaled to fit `frame`, keeping its aspect ratio, centred.
QRectF fittedPictureRect(QSizeF imageSize, const QRectF& frame);
// A marker's frame on a canvas of `canvas` size.
QRectF markerFrame(const PermissionGuideMarker& marker, QSizeF canvas);
// The arrow from `from` to `to` (unit points) on a canvas of `canvas` size: the shaft, then a head of
// two 7-point strokes at 30 degrees either side of it.
QPainterPath arrowPath(QPointF from, QPointF to, QSizeF canvas);

}  // namespace glossweave
