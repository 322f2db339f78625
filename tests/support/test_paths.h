#pragma once

#include <filesystem>

namespace glossweave::testing {

// The source tree (for fixtures checked in beside the tests) and the build tree.
inline std::filesystem::path sourceDir() {
  return GLOSSWEAVE_SOURCE_DIR;
}
inline std::filesystem::path binaryDir() {
  return GLOSSWEAVE_BINARY_DIR;
}

// A fresh, empty folder under the system's temporary folder, removed when the object goes away.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace glossweave::testing
