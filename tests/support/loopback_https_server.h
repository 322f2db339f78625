#pragma once

// A small HTTPS/1.1 server on the loopback interface for tests that talk to a real TLS peer.
//
// Why our own and not an HTTP library: tests need byte-level control of the answer (a body cut at an
// exact byte, a stream that stalls, a Content-Length that lies, fragments written with pauses between
// them) and need to see the client close the connection. One thread per connection, blocking sockets
// and OpenSSL; each connection carries one request and is closed after it ("Connection: close"). It
// can also offer HTTP/2 by ALPN, as real services do (Options::offerHttp2).
//
// Typical use:
//
//   LoopbackHttpsServer server;                       // listens on 127.0.0.1, random port
//   CurlTranslationTransport transport({.extraCACertificateFile = server.caFile()});
//
//   // 1. A scripted answer: head, then fragments (with optional pauses), then an ending.
//   server.on("POST", "/v1/chat/completions",
//             ScriptedResponse::eventStream({"data: {\"a\":1}\r", "\n\r\n", "data: [DONE]\n\n"}));
//
//   // 2. A handler with full control; it runs on the connection's thread.
//   server.on("GET", "/slow", [](const RecordedRequest& request, ResponseWriter& writer) {
//     writer.sendHead(200, {{"Content-Type", "text/event-stream"}});
//     writer.write("data: one\n\n");
//     writer.waitForClientClose(std::chrono::seconds(10));   // true once the client hung up
//   });
//
//   ... run the client against server.url("/v1/chat/completions") ...
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer key");
//   EXPECT_TRUE(server.waitForClientDisconnects(1));          // the client closed mid-stream
//
// Requests without a route get 404. `stop()` (also run by the destructor) closes every connection,
// which also ends handlers blocked in a pause, a stall or a wait.
//
// Waits take a generous default limit (10 s) only so that a broken test fails instead of hanging; no
// test should depend on how fast anything happens.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/tls_test_certificates.h"

namespace glossweave::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultTestWait{10'000};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;                 // as on the request line: path and query
  std::string path;                   // target without the query
  std::string query;                  // after "?", without it; empty when none
  HeaderList headers;                 // in arrival order, names as sent
  std::string body;                   // decoded when the request was chunked
  std::string protocol = "HTTP/1.1";  // or "HTTP/2" on a connection that took h2

  // The first header with this name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers carry this name (case-insensitive).
  std::size_t headerCount(std::string_view name) const;
};

// The answer side of one connection, given to route handlers. All calls block the connection's thread;
// each write returns false once the client is gone (or the server is stopping).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Writes the status line and the headers exactly as given, adding "Connection: close" unless the
  // list names a Connection header. Nothing else is added: framing headers are the handler's choice.
  virtual bool sendHead(int status, const HeaderList& headers, std::string_view reason = {}) = 0;
  // Raw bytes on the wire: after the head, body bytes in whatever framing the head announced; in
  // place of sendHead(), a head written by hand (a test may cut it anywhere).
  virtual bool write(std::string_view bytes) = 0;
  // One chunk of a "Transfer-Encoding: chunked" body, and the closing zero-size chunk.
  virtual bool writeChunk(std::string_view bytes) = 0;
  virtual bool finishChunks() = 0;
  // Sleeps, returning early (false) when the server stops or the client closes the connection.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
  // Blocks until the client closes the connection (true) or the limit passes / the server stops (false).
  virtual bool waitForClientClose(std::chrono::milliseconds limit = kDefaultTestWait) = 0;
  // Closes the connection at once, without a TLS close-notify: the client sees the stream cut.
  virtual void abort() = 0;
};

using RouteHandler = std::function<void(const RecordedRequest&, ResponseWriter&)>;

// A canned answer: the head, body fragments written one by one (each after its pause), then an ending.
struct ScriptedResponse {
  struct Fragment {
    std::string bytes;
    std::chrono::milliseconds pauseBefore{0};
  };
  enum class Framing {
    contentLength,   // "Content-Length" of all fragments (or `announcedLength`)
    chunked,         // "Transfer-Encoding: chunked", one chunk per fragment
    closeDelimited,  // no length; the body ends when the server closes
  };
  enum class Ending {
    complete,  // the body is finished properly
    cut,       // the connection is dropped after the last fragment (mid-body when a length was announced)
    stall,     // nothing more is sent; the connection stays open until the client closes it
  };

  int status = 200;
  HeaderList headers;
  std::vector<Fragment> fragments;
  Framing framing = Framing::contentLength;
  std::optional<std::uint64_t> announcedLength;  // overrides the computed Content-Length
  Ending ending = Ending::complete;

  // A whole body with a Content-Length; `contentType` is left out when empty.
  static ScriptedResponse text(int status, std::string body, std::string contentType = "application/json",
                               HeaderList extraHeaders = {});
  // A "text/event-stream" answer (status 200, close-delimited) written in the given fragments.
  static ScriptedResponse eventStream(std::vector<std::string> fragments, HeaderList extraHeaders = {});
  // A redirect to `location` with an empty body.
  static ScriptedResponse redirect(int status, std::string location);
};

class LoopbackHttpsServer {
 public:
  struct Options {
    // Certificates the server presents; the shared test set when absent.
    std::shared_ptr<const TlsTestCertificates> certificates;
    // Listen on ::1 instead of 127.0.0.1.
    bool ipv6 = false;
    // Plain HTTP instead of TLS (for tests of what a client does with an unencrypted peer).
    bool plainHttp = false;
    // Offer "h2" before "http/1.1" by ALPN, as the providers' services do. A connection that takes it
    // carries one request over HTTP/2: the handler's head and body are sent whole once it returns
    // (pauses still wait; a cut or a stall is not played over HTTP/2).
    bool offerHttp2 = false;
  };

  LoopbackHttpsServer();
  explicit LoopbackHttpsServer(Options options);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // Routes match the method exactly and the path (without the query) exactly; a later route for the
  // same method and path replaces the earlier one. Safe to call while the server runs.
  void on(std::string method, std::string path, RouteHandler handler);
  void on(std::string method, std::string path, ScriptedResponse response);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or "https://[::1]:<port>", or "http://..." in plain mode).
  std::string origin() const;
  // origin() followed by `pathAndQuery`, which starts with "/".
  std::string url(std::string_view pathAndQuery) const;
  // The authority's PEM file that a client must trust to talk to this server.
  const std::filesystem::path& caFile() const;

  // Every request received so far, in the order their heads and bodies were complete.
  std::vector<RecordedRequest> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = kDefaultTestWait) const;

  // Connections that the client closed while a handler was still writing, pausing or waiting
  // (detected during writes, pauses, stalls and waits).
  std::size_t clientDisconnects() const;
  bool waitForClientDisconnects(std::size_t count, std::chrono::milliseconds limit = kDefaultTestWait) const;

  // Connections accepted so far (a TLS handshake that failed counts too).
  std::size_t connectionCount() const;
  // Connections whose TLS handshake failed (for example because the client refused the certificate).
  std::size_t failedHandshakes() const;
  bool waitForFailedHandshakes(std::size_t count, std::chrono::milliseconds limit = kDefaultTestWait) const;

  // Closes the listener and every connection and joins every thread. Idempotent.
  void stop();

 private:
  class Connection;
  friend class Connection;

  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection);
  RouteHandler handlerFor(const std::string& method, const std::string& path) const;
  void recordRequest(RecordedRequest request);
  void recordClientDisconnect();
  void recordFailedHandshake();

  Options options_;
  std::shared_ptr<const TlsTestCertificates> certificates_;
  void* sslContext_ = nullptr;  // SSL_CTX*, kept opaque so tests need not include OpenSSL headers
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, RouteHandler> routes_;
  std::vector<RecordedRequest> requests_;
  std::size_t clientDisconnects_ = 0;
  std::size_t connectionCount_ = 0;
  std::size_t failedHandshakes_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> connectionThreads_;
};

}  // namespace glossweave::testing
