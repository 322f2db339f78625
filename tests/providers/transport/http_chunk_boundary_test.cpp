#include <gtest/gtest.h>

#include <string>

#include "providers/transport/http_chunk_reader.h"

namespace glossweave {
namespace {

using Kind = ChunkBoundary::Kind;

struct BoundaryCase {
  const char* description;
  std::string available;
  bool bodyEnded;
  std::optional<std::int64_t> remaining;
  Kind kind;
  std::size_t length;
};

TEST(ChunkBoundary, EndsAtLineEndsAtTheSizeLimitAndAtTheBudget) {
  const std::string big(5000, 'x');
  const BoundaryCase cases[] = {
      {"a CR ends the chunk, even before an LF", "a\r\nb\n", false, std::nullopt, Kind::chunk, 2},
      {"a lone LF is a chunk", "\nb\n", false, std::nullopt, Kind::chunk, 1},
      {"an unfinished line waits", "abc", false, std::nullopt, Kind::pending, 0},
      {"the end of the body ends the chunk", "abc", true, std::nullopt, Kind::chunk, 3},
      {"nothing left at the end is the end", "", true, std::nullopt, Kind::chunk, 0},
      {"nothing yet waits", "", false, std::nullopt, Kind::pending, 0},
      {"a long line is cut at 4096 bytes", big, false, std::nullopt, Kind::chunk, 4096},
      {"a line end past 4096 bytes does not count", big + "\n", false, std::nullopt, Kind::chunk, 4096},
      {"a body of exactly the budget is accepted", "abc", true, 3, Kind::chunk, 3},
      {"a line of exactly the budget is accepted", "ab\n", false, 3, Kind::chunk, 3},
      {"one byte over the budget fails", "abcd", true, 3, Kind::overBudget, 0},
      {"one byte over the budget fails before the line ends", "abcd", false, 3, Kind::overBudget, 0},
      {"a spent budget with bytes left fails", "a", false, 0, Kind::overBudget, 0},
      {"a spent budget at the end of the body is the end", "", true, 0, Kind::chunk, 0},
      {"the budget waits while it may still hold", "ab", false, 3, Kind::pending, 0},
  };
  for (const auto& c : cases) {
    ChunkBoundary boundary = findChunkBoundary(c.available, c.bodyEnded, c.remaining);
    EXPECT_EQ(boundary.kind, c.kind) << c.description;
    EXPECT_EQ(boundary.length, c.length) << c.description;
  }
}

}  // namespace
}  // namespace glossweave
