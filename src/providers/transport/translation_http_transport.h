#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "providers/transport/http_request.h"
#include "providers/transport/http_response.h"

namespace glossweave {

// About the most bytes nextBatch() joins (one chunk more at most). A batch is read in one turn of the
// reader's executor, and every text event in it reaches the popup: at about 140 bytes an event, 64 KiB
// made some 470 popup updates in one turn of the interface thread; 16 KiB keeps such a turn to a few
// milliseconds while an await still serves a hundred events.
inline constexpr std::size_t kChunkBatchBytes = 16 * 1024;

// The body of an open streamed response, handed out chunk by chunk.
class HTTPChunkSequence {
 public:
  virtual ~HTTPChunkSequence() = default;
  // The next chunk, or nothing at the end of the body. Throws what reading throws; after a failure
  // or a cancellation every later call throws CancelledError.
  virtual Task<std::optional<std::string>> next() = 0;
  // The chunks that are there now, joined: at least one (waiting for it as next() does), then every
  // further whole chunk already received, up to about `kChunkBatchBytes`; nothing at the end of the
  // body. A reader that splits lines itself (an event parser) pays the cost of one await per batch
  // instead of one per line, while a line that arrives alone still comes out at once. A failure comes
  // only after the chunks before it were handed out, as with next(). The default hands out one chunk.
  virtual Task<std::optional<std::string>> nextBatch() { return next(); }
};

// An open streamed response: the head at once, the body on demand.
struct HTTPStreamResponse {
  HTTPResponse response;
  std::shared_ptr<HTTPChunkSequence> chunks;
  // Closes the exchange; callable from any thread, more than once. The owner calls it whenever it
  // stops reading (after success, failure or abandonment).
  std::function<void()> cancel;
};

// The HTTP interface every back-end sends its requests through. Implementations never interpret
// status codes, headers or bodies, and are safe to use from many tasks at once.
class TranslationHTTPTransport {
 public:
  virtual ~TranslationHTTPTransport() = default;

  // The whole body, bounded by the transport's byte limit, with the response whatever its status.
  // Fails with the loading error (`HTTPTransportError`), `ProviderFailure` `invalidResponse` for a
  // body over the bound, or `CancelledError`.
  virtual Task<HTTPDataResponse> data(HTTPRequest request) = 0;

  // Opens the exchange and returns as soon as the response head has arrived. The body comes in
  // chunks that end just after the first CR or LF, at 4096 bytes, or at the end of the body. With a
  // byte limit, a body longer than the limit fails with `ProviderFailure` `invalidResponse`.
  virtual Task<HTTPStreamResponse> openStream(HTTPRequest request, std::optional<std::int64_t> byteLimit) = 0;
};

}  // namespace glossweave
