#include "settings/permission_guide.h"

#include <array>
#include <cmath>
#include <numbers>

#include "localization/l10n.h"

namespace glossweave {
namespace {

constexpr std::array<PermissionGuideMarker, 2> kLocationMarkers{{
    {QRectF(0.011, 0.149, 0.28, 0.164), QPointF(0.36, 0.492), QPointF(0.296, 0.238)},
    {QRectF(0.334, 0.564, 0.656, 0.215), QPointF(0.74, 0.289), QPointF(0.72, 0.552)},
}};
constexpr std::array<PermissionGuideMarker, 1> kEnableMarkers{{
    {QRectF(0.006, 0.02, 0.986, 0.49), QPointF(0.68, 0.96), QPointF(0.73, 0.535)},
}};
constexpr std::array<PermissionGuideMarker, 1> kAddMissingMarkers{{
    {QRectF(0.003, 0.558, 0.048, 0.286), QPointF(0.25, 0.93), QPointF(0.061, 0.75)},
}};

}  // namespace

std::optional<PermissionGuideStep> permissionGuideStepFromRaw(int raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<PermissionGuideStep>(raw);
}

std::string_view captionKey(PermissionGuideStep step) {
  switch (step) {
    case PermissionGuideStep::location:
      return "permission.step.location";
    case PermissionGuideStep::enable:
      return "permission.step.enable";
    case PermissionGuideStep::addMissing:
      return "permission.step.add_missing";
  }
  return {};
}

std::string caption(PermissionGuideStep step) {
  return L10n::string(captionKey(step));
}

std::string_view pictureName(PermissionGuideStep step) {
  return step == PermissionGuideStep::location ? "accessibility-location" : "accessibility-guide";
}

std::span<const PermissionGuideMarker> markers(PermissionGuideStep step) {
  switch (step) {
    case PermissionGuideStep::location:
      return kLocationMarkers;
    case PermissionGuideStep::enable:
      return kEnableMarkers;
    case PermissionGuideStep::addMissing:
      return kAddMissingMarkers;
  }
  return {};
}

std::optional<PermissionGuideStep> previousStep(PermissionGuideStep step) {
  return permissionGuideStepFromRaw(static_cast<int>(step) - 1);
}

std::optional<PermissionGuideStep> nextStep(PermissionGuideStep step) {
  return permissionGuideStepFromRaw(static_cast<int>(step) + 1);
}

QRectF fittedPictureRect(QSizeF imageSize, const QRectF& frame) {
  if (imageSize.isEmpty() || frame.isEmpty()) return QRectF(frame.center(), QSizeF(0, 0));
  const QSizeF fitted = imageSize.scaled(frame.size(), Qt::KeepAspectRatio);
  return QRectF(frame.x() + (frame.width() - fitted.width()) / 2,
                frame.y() + (frame.height() - fitted.height()) / 2, fitted.width(), fitted.height());
}

QRectF markerFrame(const PermissionGuideMarker& marker, QSizeF canvas) {
  return QRectF(marker.bounds.x() * canvas.width(), marker.bounds.y() * canvas.height(),
                marker.bounds.width() * canvas.width(), marker.bounds.height() * canvas.height());
}

QPainterPath arrowPath(QPointF from, QPointF to, QSizeF canvas) {
  const QPointF start(from.x() * canvas.width(), from.y() * canvas.height());
  const QPointF tip(to.x() * canvas.width(), to.y() * canvas.height());
  const double angle = std::atan2(tip.y() - start.y(), tip.x() - start.x());
  constexpr double kHead = 7;
  constexpr double kSpread = std::numbers::pi / 6;
  QPainterPath path(start);
  path.lineTo(tip);
  path.moveTo(tip.x() - kHead * std::cos(angle - kSpread), tip.y() - kHead * std::sin(angle - kSpread));
  path.lineTo(tip);
  path.lineTo(tip.x() - kHead * std::cos(angle + kSpread), tip.y() - kHead * std::sin(angle + kSpread));
  return path;
}

}  // namespace glossweave
