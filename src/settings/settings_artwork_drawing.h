#pragma once

// Draws the settings pictures that are shipped as PNG files: the brand mark and the two pictures of
// the accessibility guide, an imitation of a desktop's settings window whose framed areas lie where the
// guide's markers put them. The generator in resources/settings writes them; a test checks them.

#include <QImage>

namespace glossweave {

inline constexpr int kGuidePictureWidth = 800;
inline constexpr int kGuidePictureHeight = 500;

QImage drawBrandMark(int pixels);
QImage drawAccessibilityLocationPicture();
QImage drawAccessibilityGuidePicture();

}  // namespace glossweave
