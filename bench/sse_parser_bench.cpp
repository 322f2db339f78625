// Parsing throughput of the server-sent-event parser on a large chat-completions stream shaped like a
// recorded one: JSON chunks with one small text delta each, keep-alive comments, CR LF line ends on
// part of the stream, Latin and Korean text. Goal: at least 500 MB/s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "providers/transport/http_chunk_reader.h"
#include "providers/transport/server_sent_event_parser.h"

namespace glossweave {
namespace {

// Times the event parser on one synthetic stream of about 32 MiB, built once per process and
// shared by all the benchmarks. The stream is cut into string views before the timed loop, so the
// parse figures leave out the cost of cutting; a separate benchmark times the cutting alone. The
// views point into the shared string and hold no copy, so it has to outlive them. Each iteration
// starts with a new parser, so no state carries over from the pass before.
constexpr std::size_t kStreamBytes = 32 * 1024 * 1024;

std::string makeStream() {
  const std::vector<std::string> words = {
      "The ",   "translation ", "streams ", "word ",     "by ",     "word, ", "and ",    "the ",
      "popup ", "shows ",       "each ",    "piece.\\n", "번역이 ", "한 ",    "단어씩 ", "도착합니다. "};
  // The fixed seed gives the same word order, and so the same bytes, on every run, which keeps
  // results comparable.
  std::mt19937 random(42);
  std::string stream;
  // The loop stops only once the size is reached, so the last event overshoots it; the extra 4096
  // bytes hold that and the closing event without a reallocation.
  stream.reserve(kStreamBytes + 4096);
  std::size_t sequence = 0;
  while (stream.size() < kStreamBytes) {
    // Line ends alternate in blocks of 1000 events: 0 to 999 use LF, 1000 to 1999 CR LF, 2000 to
    // 2999 LF again.
    const bool crlf = (sequence / 1000) % 2 == 1;
    const char* end = crlf ? "\r\n" : "\n";
    if (sequence % 50 == 0) {
      stream += ": PROCESSING";
      stream += end;
      stream += end;
    }
    stream += "data: {\"id\":\"gen-1765700000-Ab3dE5fG7hI9jK1lM3nO\",\"provider\":\"Example\",";
    stream += "\"model\":\"vendor/model-large-2025-06\",\"object\":\"chat.completion.chunk\",";
    stream +=
        "\"created\":1765700000,\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"";
    stream += words[random() % words.size()];
    stream += "\"},\"finish_reason\":null,\"native_finish_reason\":null,\"logprobs\":null}]}";
    stream += end;
    // The second line end makes the blank line that completes an event.
    stream += end;
    ++sequence;
  }
  stream += "data: [DONE]\n\n";
  return stream;
}

const std::string& recordedStream() {
  static const std::string stream = makeStream();
  return stream;
}

// The chunks the transport hands out: each ends after a CR or LF, or at 4096 bytes.
std::vector<std::string_view> transportChunks(std::string_view stream) {
  std::vector<std::string_view> chunks;
  while (!stream.empty()) {
    ChunkBoundary boundary = findChunkBoundary(stream, true, std::nullopt);
    chunks.push_back(stream.substr(0, boundary.length));
    stream.remove_prefix(boundary.length);
  }
  return chunks;
}

void parseChunks(benchmark::State& state, const std::vector<std::string_view>& chunks) {
  std::vector<ServerSentEvent> events;
  for (auto _ : state) {
    ServerSentEventParser parser;
    std::size_t count = 0;
    for (std::string_view chunk : chunks) {
      // Emptying the vector keeps its capacity for the next chunk, and lets count add only this
      // chunk's events.
      events.clear();
      parser.append(chunk, events);
      count += events.size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(recordedStream().size()));
}

void BM_ParseTransportLineChunks(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the stream is split only on the first call.
  static const std::vector<std::string_view> chunks = transportChunks(recordedStream());
  parseChunks(state, chunks);
}
BENCHMARK(BM_ParseTransportLineChunks)->Unit(benchmark::kMillisecond);

// As the stream readers parse: events lent by read(), their storage reused from call to call.
void BM_ReadTransportLineChunks(benchmark::State& state) {
  static const std::vector<std::string_view> chunks = transportChunks(recordedStream());
  for (auto _ : state) {
    ServerSentEventParser parser;
    std::size_t count = 0;
    // Only the size is taken, before the next read() reuses the storage.
    for (std::string_view chunk : chunks) count += parser.read(chunk).size();
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(recordedStream().size()));
}
BENCHMARK(BM_ReadTransportLineChunks)->Unit(benchmark::kMillisecond);

// Cuts at fixed sizes regardless of line ends, so a piece can stop inside a line, a Korean
// character or a CR LF pair, and the parser has to carry the remainder over. With 1021 the cuts
// fall at 1021, 2042, 3063 and so on; substr shortens the last piece.
void BM_ParseLargeBuffers(benchmark::State& state) {
  std::vector<std::string_view> chunks;
  std::string_view stream = recordedStream();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (std::size_t offset = 0; offset < stream.size(); offset += size)
    chunks.push_back(stream.substr(offset, size));
  parseChunks(state, chunks);
}
BENCHMARK(BM_ParseLargeBuffers)->Arg(64 * 1024)->Arg(1021)->Unit(benchmark::kMillisecond);

void BM_SplitIntoTransportChunks(benchmark::State& state) {
  std::string_view stream = recordedStream();
  for (auto _ : state) {
    std::size_t count = 0;
    std::string_view rest = stream;
    while (!rest.empty()) {
      ChunkBoundary boundary = findChunkBoundary(rest, true, std::nullopt);
      rest.remove_prefix(boundary.length);
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_SplitIntoTransportChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
