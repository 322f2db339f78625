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
