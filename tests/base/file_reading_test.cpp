#include "base/file_reading.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_paths.h"

namespace glossweave {
namespace {

TEST(FileReading, ReadsEveryByteOrNothing) {
  testing::TemporaryDirectory directory;
  const auto path = directory.path() / "table.strings";
  // Larger than one read, with a zero byte and bytes that are not UTF-8.
  std::string bytes(40000, 'x');
  bytes[7] = '\0';
  bytes[20000] = '\xff';
  std::ofstream(path, std::ios::binary) << bytes;

  EXPECT_EQ(readFileContents(path), bytes);
  std::ofstream(directory.path() / "empty", std::ios::binary).flush();
  EXPECT_EQ(readFileContents(directory.path() / "empty"), std::string());
  EXPECT_EQ(readFileContents(directory.path() / "missing"), std::nullopt);
  EXPECT_EQ(readFileContents(directory.path()), std::nullopt);  // a folder cannot be read
}

}  // namespace
}  // namespace glossweave
