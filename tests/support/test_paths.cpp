/*
 * Creates a uniquely named temporary folder and deletes it with its contents on destruction.
 */
#include "support/test_paths.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace glossweave::testing {

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "glossweave-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then names the folder.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace glossweave::testing
