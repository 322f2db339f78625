#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// Walks the chunks one at a time, as a batch was joined before: while fewer than `batchBytes` are
// joined, add the next chunk if it is whole and within the budget.
std::size_t batchLengthChunkByChunk(std::string_view available, bool bodyEnded,
                                    std::optional<std::int64_t> remaining, std::size_t batchBytes) {
  std::size_t length = 0;
  while (length < batchBytes) {
    std::optional<std::int64_t> left;
    if (remaining) left = *remaining - static_cast<std::int64_t>(length);
    ChunkBoundary boundary = findChunkBoundary(available.substr(length), bodyEnded, left);
    if (boundary.kind != Kind::chunk || boundary.length == 0) break;
    length += boundary.length;
  }
  return length;
}

// A batch's length is found from the line ends near its end (and the budget's), not chunk by chunk:
// on lines of every length (past the 4096-byte cut, exactly at it), CR, LF and CR LF ends, no line
// end at all, every batch size and budget around the chunks' edges, it must join exactly the chunks
// the walk joins.
TEST(ChunkBoundary, ABatchJoinsTheChunksAWalkOverThemJoins) {
  std::mt19937 random(11);
  const auto line = [&](std::size_t length) {
    std::string text(length, 'x');
    const char* ends[] = {"\n", "\r", "\r\n", ""};
    return text + ends[random() % 4];
  };
  std::vector<std::string> bodies = {"",
                                     "\n",
                                     "\r",
                                     "\r\n\r\n",
                                     std::string(4096, 'a'),
                                     std::string(4097, 'a'),
                                     std::string(8192, 'a') + "\n",
                                     std::string(12000, 'b')};
  for (int i = 0; i < 40; ++i) {
    std::string body;
    const std::size_t lines = 1 + random() % 30;
    for (std::size_t k = 0; k < lines; ++k) {
      const std::size_t kind = random() % 10;
      body += line(kind < 6 ? random() % 300 : kind < 8 ? 4090 + random() % 12 : 5000 + random() % 9000);
    }
    bodies.push_back(body);
  }
  const std::size_t batchSizes[] = {1, 2, 3, 100, 4095, 4096, 4097, 8192, 65536};
  for (const std::string& body : bodies) {
    // Every cut of the body as received so far would be too many: the whole, and a few prefixes.
    std::vector<std::size_t> received = {body.size()};
    for (int k = 0; k < 6 && !body.empty(); ++k) received.push_back(random() % body.size());
    for (std::size_t size : received) {
      const std::string_view available = std::string_view(body).substr(0, size);
      std::vector<std::optional<std::int64_t>> budgets = {
          std::nullopt, 0, -1, static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) - 1};
      for (int k = 0; k < 4; ++k) budgets.push_back(static_cast<std::int64_t>(random() % (size + 2)));
      for (bool bodyEnded : {false, true}) {
        for (const auto& budget : budgets) {
          for (std::size_t batchBytes : batchSizes) {
            ASSERT_EQ(findBatchLength(available, bodyEnded, budget, batchBytes),
                      batchLengthChunkByChunk(available, bodyEnded, budget, batchBytes))
                << "body of " << body.size() << " bytes, " << size << " received, ended " << bodyEnded
                << ", budget " << budget.value_or(-99) << ", batch " << batchBytes;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace glossweave
