#include "providers/transport/curl_translation_transport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/secret_memory.h"
#include "core/domain/provider_failure.h"
#include "providers/transport/curl_transfer.h"
#include "providers/transport/http_chunk_reader.h"
#include "providers/transport/stream_cancellation.h"

namespace glossweave {

CurlTranslationTransport::CurlTranslationTransport() : CurlTranslationTransport(Options{}) {}

CurlTranslationTransport::CurlTranslationTransport(Options options) : options_(std::move(options)) {
  if (options_.maximumResponseBytes <= 0) {
    std::fputs("CurlTranslationTransport: the response bound must be greater than 0\n", stderr);
    std::abort();
  }
  if (!options_.extraCACertificateFile) {
    trustStore_ = TrustStore::system();
  } else if (options_.trustsSystemAuthorities) {
    trustStore_ = TrustStore::systemAnd(*options_.extraCACertificateFile);
  } else {
    trustStore_ = TrustStore::only(*options_.extraCACertificateFile);
  }
  // The first request should not wait for the system's authorities to be parsed.
  if (!options_.extraCACertificateFile || options_.trustsSystemAuthorities)
    TrustStore::prepareSystemAuthorities();
}

// Exchanges still running hold their own settings and finish on their own.
CurlTranslationTransport::~CurlTranslationTransport() = default;

Task<HTTPStreamResponse> CurlTranslationTransport::openStream(HTTPRequest request,
                                                              std::optional<std::int64_t> byteLimit) {
  // The exchange keeps its own copy of the body (wiped with it); this one may hold a token or a code.
  const ScopedSecretWipe wipeBody(request.body);
  CurlTransferSettings settings{options_.idleTimeout, options_.resourceTimeout, trustStore_, byteLimit};
  std::shared_ptr<CurlTransfer> transfer = CurlTransfer::start(request, settings);
  auto cancellation = std::make_shared<StreamCancellation>([transfer] { transfer->cancel(); });

  // Named, not a temporary of the await expression: g++ 12 mishandles temporaries with captures there.
  auto waitForHead = [transfer, cancellation](CancellationToken token) {
    CancellationRegistration registration = token.onCancel([cancellation] { cancellation->cancel(); });
    return transfer->waitForHead();
  };
  std::exception_ptr failure;
  HTTPResponse head;
  try {
    head = co_await onWorker(std::move(waitForHead));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    cancellation->cancel();
    std::rethrow_exception(failure);
  }
  auto reader = std::make_shared<HTTPChunkReader>(transfer, cancellation, byteLimit);
  co_return HTTPStreamResponse{std::move(head), std::move(reader),
                               [cancellation] { cancellation->cancel(); }};
}

Task<HTTPDataResponse> CurlTranslationTransport::data(HTTPRequest request) {
  return data(std::move(request), options_.maximumResponseBytes);
}

Task<HTTPDataResponse> CurlTranslationTransport::data(HTTPRequest request, std::int64_t maximumBytes) {
  const std::int64_t bound = std::clamp<std::int64_t>(maximumBytes, 0, options_.maximumResponseBytes);
  HTTPStreamResponse stream = co_await openStream(std::move(request), bound);
  CancellationToken token = co_await currentCancellation();

  std::string body;
  std::exception_ptr failure;
  try {
    CancellationRegistration registration = token.onCancel(stream.cancel);
    token.throwIfCancelled();
    if (stream.response.expectedContentLength > bound) {
      throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
    }
    while (true) {
      token.throwIfCancelled();
      std::optional<std::string> chunk = co_await stream.chunks->nextBatch();
      if (!chunk) break;
      // The body may be secret (an account's answer): neither the chunk nor an outgrown buffer is
      // freed unwiped.
      appendWipingOutgrown(body, *chunk);
      wipeSecret(*chunk);
    }
    token.throwIfCancelled();
  } catch (...) {
    failure = std::current_exception();
  }
  stream.cancel();
  if (failure) {
    wipeSecret(body);
    std::rethrow_exception(failure);
  }
  co_return HTTPDataResponse{std::move(body), std::move(stream.response)};
}

}  // namespace glossweave
