#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_paths.h"

namespace glossweave::testing {

// Qt wants a runtime folder (XDG_RUNTIME_DIR). Without one it makes `runtime-<user>` in the temporary
// folder and leaves it there. Call this before a test program makes its QApplication: where no runtime
// folder is set, it points the program at a private one in the build tree, shared by the test programs
// and kept across runs, so a test that is killed leaves nothing in the temporary folder either.
inline void useTestRuntimeFolder() {
  if (std::getenv("XDG_RUNTIME_DIR") != nullptr) return;
  const std::filesystem::path folder = binaryDir() / "test-runtime";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);  // Qt warns about a runtime folder that others may enter
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace glossweave::testing
