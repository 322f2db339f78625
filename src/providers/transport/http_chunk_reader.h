#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "providers/transport/stream_cancellation.h"
#include "providers/transport/translation_http_transport.h"

namespace glossweave {

// Chunks end just after the first CR or LF, or at this many bytes, or at the end of the body.
inline constexpr std::size_t kMaximumChunkBytes = 4096;

// Where the next chunk ends in the bytes received so far.
struct ChunkBoundary {
  enum class Kind {
    chunk,       // `length` bytes form the next chunk (0 at the end of the body)
    pending,     // more bytes are needed to tell
    overBudget,  // the body is longer than the remaining budget allows
  };
  Kind kind;
  std::size_t length = 0;
};

// `available`: the unread bytes; `bodyEnded`: no more bytes will come; `remaining`: the byte budget
// still available, or nothing for no bound. A body of exactly the budget is accepted; one more byte
// is over it.
ChunkBoundary findChunkBoundary(std::string_view available, bool bodyEnded,
                                std::optional<std::int64_t> remaining);

// How many bytes of whole chunks, from the start of `available`, a batch of about `batchBytes` joins:
// chunks are added while the bytes joined are fewer than `batchBytes`, stopping before the first one
// that is not whole (pending), over the budget, or past the end, exactly as walking findChunkBoundary
// chunk by chunk would. 0 when the first chunk cannot be joined (findChunkBoundary tells why). The
// line ends are only searched near the batch's end and the budget's, not for every chunk.
std::size_t findBatchLength(std::string_view available, bool bodyEnded, std::optional<std::int64_t> remaining,
                            std::size_t batchBytes);

// Cuts the first chunk off a batch from nextBatch(), as next() would have handed it out. A reader
// that hands the chunks of a batch to its parser one at a time handles the events before a malformed
// line first, exactly as when the chunks came one by one.
std::string_view takeFirstChunk(std::string_view& batch);

// The bytes of one response body, read by a chunk reader.
class HTTPBodySource {
 public:
  struct Read {
    enum class Kind { chunk, end, pending };
    Kind kind;
    std::string bytes;
  };

  virtual ~HTTPBodySource() = default;
  // The next chunk if it is there without waiting; `pending` otherwise. Then, while the joined bytes
  // are fewer than `batchBytes`, every further whole chunk already there (so 1 means one chunk). Throws
  // like readChunks(), but only when not even one chunk can be handed out.
  virtual Read tryReadChunks(std::optional<std::int64_t> remaining, std::size_t batchBytes) = 0;
  // Blocks until the next chunk (or the end: nothing) is there, then joins more as tryReadChunks()
  // does. Throws the loading error, a `ProviderFailure` `invalidResponse` when over the budget, or
  // `CancelledError` once cancelled.
  virtual std::optional<std::string> readChunks(std::optional<std::int64_t> remaining,
                                                std::size_t batchBytes) = 0;
  // One chunk at a time.
  Read tryReadChunk(std::optional<std::int64_t> remaining) { return tryReadChunks(remaining, 1); }
  std::optional<std::string> readChunk(std::optional<std::int64_t> remaining) {
    return readChunks(remaining, 1);
  }
  // Closes the exchange and wakes a blocked readChunk(); callable from any thread.
  virtual void cancel() = 0;
};

// Hands out the chunks of one open stream, one read at a time, under an optional byte budget.
// Dropping the reader cancels the stream.
class HTTPChunkReader final : public HTTPChunkSequence {
 public:
  HTTPChunkReader(std::shared_ptr<HTTPBodySource> body, std::shared_ptr<StreamCancellation> cancellation,
                  std::optional<std::int64_t> byteLimit);
  ~HTTPChunkReader() override;

  Task<std::optional<std::string>> next() override;
  Task<std::optional<std::string>> nextBatch() override;

 private:
  // next() (one chunk) and nextBatch() alike.
  Task<std::optional<std::string>> handOut(std::size_t batchBytes);

  std::shared_ptr<HTTPBodySource> body_;
  std::shared_ptr<StreamCancellation> cancellation_;
  std::mutex mutex_;
  bool ended_ = false;
  bool isReading_ = false;
  std::optional<std::int64_t> remainingBytes_;
};

}  // namespace glossweave
