#include "providers/transport/http_chunk_reader.h"

#include <algorithm>
#include <cstring>

#include "core/domain/provider_failure.h"
#include "core/domain/translation_error.h"

namespace glossweave {

ChunkBoundary findChunkBoundary(std::string_view available, bool bodyEnded,
                                std::optional<std::int64_t> remaining) {
  std::size_t scanned = std::min(available.size(), kMaximumChunkBytes);
  std::optional<std::size_t> length;
  // Two vectorised searches beat one byte loop over both: a line ends at its LF nearly always, and
  // the CR search then only covers the bytes before it.
  const char* begin = available.data();
  const void* lineFeed = std::memchr(begin, '\n', scanned);
  std::size_t end =
      lineFeed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - begin) : scanned;
  if (const void* carriageReturn = std::memchr(begin, '\r', end)) {
    end = static_cast<std::size_t>(static_cast<const char*>(carriageReturn) - begin);
  }
  if (end < scanned) length = end + 1;
  if (!length && available.size() >= kMaximumChunkBytes) length = kMaximumChunkBytes;
  if (!length && bodyEnded) length = available.size();
  if (remaining) {
    auto budget = static_cast<std::uint64_t>(std::max<std::int64_t>(*remaining, 0));
    // The byte after the budget exists (or must exist for the chunk to end): the body is too long.
    std::size_t needed = length.value_or(available.size());
    if (needed > budget) return {ChunkBoundary::Kind::overBudget, 0};
  }
  if (!length) return {ChunkBoundary::Kind::pending, 0};
  return {ChunkBoundary::Kind::chunk, *length};
}

namespace {

// The last CR or LF before `end`, or nothing.
std::optional<std::size_t> lastLineEndBefore(std::string_view bytes, std::size_t end) {
  const char* begin = bytes.data();
  const void* lineFeed = ::memrchr(begin, '\n', end);
  const std::size_t from =
      lineFeed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - begin) + 1 : 0;
  if (const void* carriageReturn = ::memrchr(begin + from, '\r', end - from))
    return static_cast<std::size_t>(static_cast<const char*>(carriageReturn) - begin);
  if (lineFeed != nullptr) return from - 1;
  return std::nullopt;
}

// The last place at or before `position` where a chunk starts: after a line end, or a multiple of
// kMaximumChunkBytes past it (a long line is cut there).
std::size_t lastChunkStartAtOrBefore(std::string_view bytes, std::size_t position) {
  std::optional<std::size_t> lineEnd = lastLineEndBefore(bytes, position);
  const std::size_t lineStart = lineEnd ? *lineEnd + 1 : 0;
  return lineStart + (position - lineStart) / kMaximumChunkBytes * kMaximumChunkBytes;
}

}  // namespace

std::size_t findBatchLength(std::string_view available, bool bodyEnded, std::optional<std::int64_t> remaining,
                            std::size_t batchBytes) {
  std::size_t length;
  if (batchBytes == 0) return 0;
  if (available.size() < batchBytes) {
    // Every chunk that is whole: all of them at the end of the body, otherwise up to where the
    // unfinished one starts.
    length = bodyEnded ? available.size() : lastChunkStartAtOrBefore(available, available.size());
  } else {
    // The chunk holding the batch's last byte goes in whole, if it is whole.
    const std::size_t start = lastChunkStartAtOrBefore(available, batchBytes - 1);
    ChunkBoundary last = findChunkBoundary(available.substr(start), bodyEnded, std::nullopt);
    length = last.kind == ChunkBoundary::Kind::chunk ? start + last.length : start;
  }
  if (remaining) {
    // Only chunks that end within the budget.
    const auto budget = static_cast<std::uint64_t>(std::max<std::int64_t>(*remaining, 0));
    if (length > budget) length = lastChunkStartAtOrBefore(available, static_cast<std::size_t>(budget));
  }
  return length;
}

std::string_view takeFirstChunk(std::string_view& batch) {
  std::string_view chunk = batch.substr(0, findChunkBoundary(batch, true, std::nullopt).length);
  batch.remove_prefix(chunk.size());
  return chunk;
}

HTTPChunkReader::HTTPChunkReader(std::shared_ptr<HTTPBodySource> body,
                                 std::shared_ptr<StreamCancellation> cancellation,
                                 std::optional<std::int64_t> byteLimit)
    : body_(std::move(body)), cancellation_(std::move(cancellation)), remainingBytes_(byteLimit) {}

HTTPChunkReader::~HTTPChunkReader() {
  cancellation_->cancel();
}

Task<std::optional<std::string>> HTTPChunkReader::next() {
  return handOut(1);
}

Task<std::optional<std::string>> HTTPChunkReader::nextBatch() {
  return handOut(kChunkBatchBytes);
}

Task<std::optional<std::string>> HTTPChunkReader::handOut(std::size_t batchBytes) {
  CancellationToken token = co_await currentCancellation();
  if (cancellation_->markIfTaskCancelled(token.isCancelled())) {
    if (token.isCancelled()) cancellation_->cancel();
    throw CancelledError();
  }
  std::optional<std::int64_t> remaining;
  {
    std::lock_guard lock(mutex_);
    // A second read while one waits for bytes would share the body: refuse it.
    if (isReading_) throw TranslationError(TranslationError::Code::invalidStream);
    if (ended_) co_return std::nullopt;
    isReading_ = true;
    remaining = remainingBytes_;
  }

  std::optional<std::string> chunk;
  std::exception_ptr failure;
  try {
    HTTPBodySource::Read read = body_->tryReadChunks(remaining, batchBytes);
    if (read.kind == HTTPBodySource::Read::Kind::chunk) {
      chunk = std::move(read.bytes);
    } else if (read.kind == HTTPBodySource::Read::Kind::pending) {
      // Wait for bytes on a worker; a cancellation of the task closes the exchange, which wakes it.
      // (A named callable: g++ 12 mishandles temporaries with captures inside an await expression.)
      auto waitForChunk = [body = body_, cancellation = cancellation_, remaining,
                           batchBytes](CancellationToken workerToken) {
        CancellationRegistration registration =
            workerToken.onCancel([cancellation] { cancellation->cancel(); });
        return body->readChunks(remaining, batchBytes);
      };
      chunk = co_await onWorker(std::move(waitForChunk));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    cancellation_->cancel();
    {
      std::lock_guard lock(mutex_);
      isReading_ = false;
    }
    std::rethrow_exception(failure);
  }

  bool taskCancelled = token.isCancelled();
  if (cancellation_->markIfTaskCancelled(taskCancelled)) {
    cancellation_->cancel();
    std::lock_guard lock(mutex_);
    isReading_ = false;
    throw CancelledError();
  }
  std::lock_guard lock(mutex_);
  if (chunk) {
    if (remainingBytes_) *remainingBytes_ -= static_cast<std::int64_t>(chunk->size());
  } else {
    ended_ = true;
  }
  isReading_ = false;
  co_return chunk;
}

}  // namespace glossweave
