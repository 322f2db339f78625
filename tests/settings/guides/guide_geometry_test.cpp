/*
 * Pins the numbers behind the permission guide and the small mouse, pointer and I-beam drawings:
 * step order, marker counts, rectangles and path points. In the guide a picture is first fitted
 * into a frame, then a marker's fractional bounds are scaled by the fitted size. Paths are
 * compared by element index, so the order in which the shape functions issue their moves and lines
 * is fixed here too.
 */
#include <gtest/gtest.h>

#include <QPainterPath>

#include <cmath>

#include "settings/illustration_shapes.h"
#include "settings/permission_guide.h"

namespace glossweave {
namespace {

// ASSERT_LT leaves only this helper, not the calling test: a missing element is reported and not
// read, and the caller goes on to its next point.
void expectPoint(const QPainterPath& path, int element, double x, double y) {
  ASSERT_LT(element, path.elementCount());
  EXPECT_NEAR(path.elementAt(element).x, x, 1e-9) << "element " << element;
  EXPECT_NEAR(path.elementAt(element).y, y, 1e-9) << "element " << element;
}

TEST(PermissionGuideTest, StepsPicturesAndMarkers) {
  EXPECT_EQ(permissionGuideStepFromRaw(3), std::nullopt);
  EXPECT_EQ(permissionGuideStepFromRaw(-1), std::nullopt);
  EXPECT_EQ(pictureName(PermissionGuideStep::location), "accessibility-location");
  EXPECT_EQ(pictureName(PermissionGuideStep::enable), pictureName(PermissionGuideStep::addMissing));
  EXPECT_EQ(markers(PermissionGuideStep::location).size(), 2u);
  EXPECT_EQ(markers(PermissionGuideStep::enable).size(), 1u);
  EXPECT_NE(markers(PermissionGuideStep::enable)[0].bounds,
            markers(PermissionGuideStep::addMissing)[0].bounds);
  EXPECT_EQ(previousStep(PermissionGuideStep::location), std::nullopt);
  EXPECT_EQ(nextStep(PermissionGuideStep::addMissing), std::nullopt);
  EXPECT_EQ(nextStep(PermissionGuideStep::location), PermissionGuideStep::enable);
}

TEST(PermissionGuideTest, MarkersScaleWithTheFittedPictureNotTheFrame) {
  // A 4:3 picture in a wide 128-point-high frame lands 170.67 wide, centred.
  const QRectF fitted = fittedPictureRect(QSizeF(800, 600), QRectF(0, 0, 400, 128));
  EXPECT_NEAR(fitted.width(), 128.0 * 4 / 3, 1e-9);
  EXPECT_NEAR(fitted.x(), (400 - fitted.width()) / 2, 1e-9);
  // Bounds are fractions of the fitted size: x is 0.334 * 170.67 = 57.0, where the 400-wide frame
  // would give 133.6. Only the size is passed, so the centring offset of 114.67 is not in the
  // result.
  const QRectF frame = markerFrame(markers(PermissionGuideStep::location)[1], fitted.size());
  EXPECT_NEAR(frame.x(), 0.334 * fitted.width(), 1e-9);
  EXPECT_NEAR(frame.height(), 0.215 * 128, 1e-9);
}

TEST(PermissionGuideTest, TheArrowHeadHasTwoSevenPointStrokesAtThirtyDegrees) {
  const QPainterPath path = arrowPath(QPointF(0, 0.5), QPointF(1, 0.5), QSizeF(100, 40));
  // Shaft, then the head: move, line to the tip, line on.
  ASSERT_EQ(path.elementCount(), 5);
  expectPoint(path, 0, 0, 20);
  expectPoint(path, 1, 100, 20);
  // With cos 30° = 0.866 and sin 30° = 0.5 the strokes start at about (93.94, 23.5) and (93.94,
  // 16.5), 3.5 either side of the shaft.
  expectPoint(path, 2, 100 - 7 * std::cos(-M_PI / 6), 20 - 7 * std::sin(-M_PI / 6));
  expectPoint(path, 3, 100, 20);
  expectPoint(path, 4, 100 - 7 * std::cos(M_PI / 6), 20 - 7 * std::sin(M_PI / 6));
  EXPECT_TRUE(path.elementAt(2).isMoveTo());
}

TEST(IllustrationShapesTest, MouseButtonsAndDividers) {
  const QRectF mouse(0, 0, 16, 22);
  // A button takes half the width, 8 of 16, and 0.45 of the height, 9.9 of 22.
  EXPECT_EQ(mouseHalfPath(MouseButtonSide::left, mouse).boundingRect(), QRectF(0, 0, 8, 9.9));
  EXPECT_EQ(mouseHalfPath(MouseButtonSide::right, mouse).boundingRect(), QRectF(8, 0, 8, 9.9));
  const QPainterPath dividers = mouseDividersPath(mouse);
  expectPoint(dividers, 0, 0.8, 9.9);
  expectPoint(dividers, 1, 15.2, 9.9);
  expectPoint(dividers, 2, 8, 0.8);
  expectPoint(dividers, 3, 8, 9.9);
}

TEST(IllustrationShapesTest, PointerAndIBeam) {
  const QPainterPath pointer = arrowPointerPath(QRectF(0, 0, 14, 18));
  expectPoint(pointer, 0, 1.4, 1.08);
  expectPoint(pointer, 3, 7.84, 16.92);
  EXPECT_EQ(pointer.elementAt(pointer.elementCount() - 1).x, pointer.elementAt(0).x);  // closed
  const QPainterPath beam = iBeamPath(QRectF(0, 0, 9, 14));
  ASSERT_EQ(beam.elementCount(), 6);
  expectPoint(beam, 2, 4.5, 1.4);
  expectPoint(beam, 3, 4.5, 12.6);
}

}  // namespace
}  // namespace glossweave
