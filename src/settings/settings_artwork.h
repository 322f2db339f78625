#pragma once

// The pictures of the settings window: the brand mark of the sidebar and the two pictures of the
// accessibility guide. They are PNG files installed with the application (drawn by our own code, see
// settings_artwork_drawing.h) and kept in a process-wide cache until the settings window is dropped.

#include <QImage>

#include <filesystem>
#include <string_view>

namespace glossweave {

class SettingsArtwork {
 public:
  SettingsArtwork() = delete;

  // The picture "<name>.png" from the cache, loaded on first use. A missing or undecodable picture is
  // a packaging defect: it is reported on standard error and an empty (null) image takes its place.
  static const QImage& image(std::string_view name);
  static void clearCache();
  // How many pictures were read from disk so far (tests).
  static int loadCount();

  // "<program dir>/../share/glossweave/settings", the same place relative to the program as installed.
  static std::filesystem::path directory();
  // Tests point the loader somewhere else.
  static void setDirectoryForTesting(std::filesystem::path directory);
};

}  // namespace glossweave
