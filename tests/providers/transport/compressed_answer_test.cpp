// A hostile server's compressed answer must not get around the transport's byte bounds: a few
// kilobytes of gzip can expand to gigabytes. These tests watch the largest single allocation the
// process makes while an exchange runs: holding N body bytes takes at least one allocation of N bytes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "core/domain/provider_failure.h"
#include "providers/transport/curl_translation_transport.h"
#include "support/loopback_https_server.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

std::atomic<bool> watchingAllocations{false};
std::atomic<std::size_t> largestAllocation{0};

void noteAllocation(std::size_t size) {
  if (!watchingAllocations.load(std::memory_order_relaxed)) return;
  std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

}  // namespace
}  // namespace glossweave

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator reports every allocation, libcurl's and OpenSSL's included. (Declared
// here: GCC does not ship the header that declares it.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
void onMalloc(const volatile void*, std::size_t size) {
  glossweave::noteAllocation(size);
}
void onFree(const volatile void*) {}
const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}  // namespace
#else
// Without the sanitizer, the C++ allocations (the body buffers among them) are watched. These
// replacements allocate with malloc, so free is the matching release; g++ 12 at -O3 cannot see that
// through the replaced operator new and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  glossweave::noteAllocation(size);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop
#endif

namespace glossweave {
namespace {

using testing::LoopbackHttpsServer;
using testing::ScriptedResponse;

// The bound of these tests; the production bound behaves the same, only slower to reach.
constexpr std::int64_t kBound = 4 * 1024;
// Far above anything an exchange within kBound needs (TLS records, libcurl's buffers), far below
// what the bomb expands to within a single network read.
constexpr std::size_t kLargestAllowedAllocation = 1024 * 1024;

// `size` zero bytes in gzip form: about a thousandth of their size.
std::string gzipBomb(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::vector<unsigned char> zeros(1024 * 1024, 0);
  std::string compressed;
  unsigned char out[64 * 1024];
  for (std::size_t fed = 0; fed < size; fed += zeros.size()) {
    bool last = fed + zeros.size() >= size;
    stream.next_in = const_cast<unsigned char*>(zeros.data());
    stream.avail_in = static_cast<uInt>(std::min(zeros.size(), size - fed));
    do {
      stream.next_out = out;
      stream.avail_out = sizeof out;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<char*>(out), sizeof out - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return compressed;
}

class CompressedAnswerTest : public ::testing::Test {
 protected:
  // 16 MiB of zeros in about 16 KiB: before any bound could see them, a single network read
  // would expand to megabytes.
  static const std::string& bomb() {
    static const std::string compressed = gzipBomb(16 * 1024 * 1024);
    return compressed;
  }

  CompressedAnswerTest() {
    ScriptedResponse whole =
        ScriptedResponse::text(200, bomb(), "application/json", {{"Content-Encoding", "gzip"}});
    server.on("GET", "/whole", whole);
    ScriptedResponse stream = ScriptedResponse::eventStream({bomb()}, {{"Content-Encoding", "gzip"}});
    stream.framing = ScriptedResponse::Framing::chunked;
    server.on("GET", "/stream", stream);
    CurlTranslationTransport::Options options;
    options.extraCACertificateFile = server.caFile();
    options.trustsSystemAuthorities = false;
    options.maximumResponseBytes = kBound;
    transport.emplace(options);
    // A first exchange sets up what every later one shares (the trust store, libcurl itself).
    server.on("GET", "/ready", ScriptedResponse::text(204, ""));
    run(transport->data(HTTPRequest(server.url("/ready"))));
  }

  template <typename T>
  T run(Task<T> task) {
    return testing::runToEnd(executor, std::move(task));
  }

  // Runs `action` and returns the largest single allocation made meanwhile, on any thread.
  template <typename Action>
  std::size_t largestAllocationDuring(Action&& action) {
    largestAllocation = 0;
    watchingAllocations = true;
    try {
      action();
    } catch (...) {
      watchingAllocations = false;
      throw;
    }
    watchingAllocations = false;
    return largestAllocation;
  }

  LoopbackHttpsServer server;
  ManualExecutor executor;
  std::optional<CurlTranslationTransport> transport;
};

Task<std::string> readStream(HTTPStreamResponse stream) {
  std::string body;
  std::exception_ptr failure;
  try {
    while (std::optional<std::string> chunk = co_await stream.chunks->next()) body += *chunk;
  } catch (...) {
    failure = std::current_exception();
  }
  stream.cancel();
  if (failure) std::rethrow_exception(failure);
  co_return body;
}

TEST_F(CompressedAnswerTest, AWholeAnswerNeverExpandsPastItsBound) {
  ASSERT_GT(bomb().size(), static_cast<std::size_t>(kBound));
  std::size_t largest = largestAllocationDuring(
      [&] { EXPECT_THROW(run(transport->data(HTTPRequest(server.url("/whole")))), ProviderFailure); });
  EXPECT_LT(largest, kLargestAllowedAllocation);
  // Compression is not offered.
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "identity");
}

TEST_F(CompressedAnswerTest, AStreamedAnswerNeverExpandsPastItsBound) {
  std::size_t largest = largestAllocationDuring([&] {
    HTTPStreamResponse stream = run(transport->openStream(HTTPRequest(server.url("/stream")), kBound));
    EXPECT_THROW(run(readStream(std::move(stream))), ProviderFailure);
  });
  EXPECT_LT(largest, kLargestAllowedAllocation);
}

TEST_F(CompressedAnswerTest, AnUnboundedStreamHandsOverTheBytesAsSent) {
  // The back-ends stream without a byte bound and bound what they decode themselves: the transport
  // must not expand what the server sent.
  std::string body;
  std::size_t largest = largestAllocationDuring([&] {
    HTTPStreamResponse stream = run(transport->openStream(HTTPRequest(server.url("/stream")), std::nullopt));
    body = run(readStream(std::move(stream)));
  });
  EXPECT_LT(largest, kLargestAllowedAllocation);
  EXPECT_TRUE(body == bomb()) << "received " << body.size() << " bytes of " << bomb().size();
}

}  // namespace
}  // namespace glossweave
