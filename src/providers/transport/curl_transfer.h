#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "providers/transport/http_chunk_reader.h"
#include "providers/transport/http_request.h"
#include "providers/transport/http_response.h"

namespace glossweave {

// The certificate authorities a transport trusts: the system's, plus optionally those of a PEM file.
// The system's are parsed once per process and shared by every store and exchange, because parsing
// the bundle costs far more than an exchange; a transport starts that parse off the request path when
// it is made (prepareSystemAuthorities), and the first handshake waits only for what is left of it.
class TrustStore {
 public:
  // The system's authorities only; one store for the whole process.
  static std::shared_ptr<const TrustStore> system();
  // Starts parsing the system's authorities on a thread of its own, once per process; later calls do
  // nothing. A process ending meanwhile waits for the parse. When libcurl cannot be initialised nothing
  // starts, and the first request reports it.
  static void prepareSystemAuthorities();
  // The system's authorities and every certificate of `pemFile`; throws std::runtime_error when the
  // file holds no certificate.
  static std::shared_ptr<const TrustStore> systemAnd(const std::filesystem::path& pemFile);
  // Every certificate of `pemFile` and nothing else (tests that talk only to their own loopback
  // authority skip parsing the system's bundle); throws like systemAnd().
  static std::shared_ptr<const TrustStore> only(const std::filesystem::path& pemFile);

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes an OpenSSL SSL_CTX verify against this store.
  void installInto(void* sslContext) const;

 private:
  TrustStore() = default;
  static std::shared_ptr<TrustStore> withCertificatesOf(const std::filesystem::path& pemFile);
  void* store() const;  // X509_STORE*, built on first use (the process's own for the system alone)

  bool includesSystem_ = true;
  std::vector<void*> extraCertificates_;  // X509*
  mutable std::once_flag built_;
  mutable void* store_ = nullptr;
};

// The settings one exchange runs under.
struct CurlTransferSettings {
  Duration idleTimeout;
  Duration resourceTimeout;
  std::shared_ptr<const TrustStore> trustStore;
  // The most body bytes the exchange may hold; nothing for no bound. Bytes are counted as they
  // arrive, and the exchange stops at the first byte past the bound, keeping that one byte so that a
  // reader fails exactly where its own budget runs out.
  std::optional<std::int64_t> byteLimit;
};

// One HTTP exchange on libcurl. No thread of its own: whoever waits (for the head or for body bytes)
// drives the transfer on its own thread, one at a time; between waits the connection simply rests.
// cancel() may come from any thread: it wakes a waiting driver, or closes the connection itself when
// nobody drives.
class CurlTransfer final : public HTTPBodySource, public std::enable_shared_from_this<CurlTransfer> {
 public:
  // Checks the request (throws `HTTPTransportError` `invalidRequest` or `unsupportedURL`) and prepares
  // the exchange; nothing touches the network until the first wait.
  static std::shared_ptr<CurlTransfer> start(const HTTPRequest& request,
                                             const CurlTransferSettings& settings);

  ~CurlTransfer() override;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Blocks until the response head is complete. Throws the loading error or `CancelledError`.
  HTTPResponse waitForHead();

  Read tryReadChunks(std::optional<std::int64_t> remaining, std::size_t batchBytes) override;
  std::optional<std::string> readChunks(std::optional<std::int64_t> remaining,
                                        std::size_t batchBytes) override;
  void cancel() override;

  // Body bytes received and not yet handed out (for tests of how far a burst was read ahead).
  std::size_t bufferedBytes();

 private:
  struct Private;
  CurlTransfer();

  // libcurl's callbacks: they never let an exception out (libcurl is C); a failure inside one is kept
  // as the exchange's failure and stops the transfer.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  std::size_t receiveHeaderLine(std::string_view line);
  std::size_t receiveBody(std::string_view bytes);
  // Under the lock: the blank line after a final (2xx and above) status ended the head.
  void completeHead();
  // Under the lock: keeps the first failure of the exchange.
  void noteFailure(std::exception_ptr failure);

  // Drives the exchange until `ready` (checked under the lock) holds, the exchange ends or it is
  // cancelled. Returns with the lock held.
  template <typename Predicate>
  void driveUntil(std::unique_lock<std::mutex>& lock, Predicate ready);
  // Drives the exchange on a worker until the next pause, so the socket is read while the reader
  // works through its buffer (weakly held: a dropped transfer is not kept alive by it).
  void startReadingAhead();
  // Under the lock: whether to start reading ahead now (and if so, marks it started).
  bool shouldReadOn();
  // Under the lock: what the chunk reader gets now (see tryReadChunks).
  Read takeChunks(std::optional<std::int64_t> remaining, std::size_t batchBytes);
  void closeConnection();

  std::unique_ptr<Private> p_;

  std::mutex mutex_;
  std::condition_variable driverDone_;
  bool driving_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
  bool headComplete_ = false;  // only once the head's blank line arrived
  bool finished_ = false;
  std::exception_ptr failure_;  // set when the exchange ended in an error
  HTTPResponse head_;
  std::string buffer_;               // received, not yet handed out
  std::size_t readOffset_ = 0;       // bytes of buffer_ already handed out
  std::uint64_t receivedBytes_ = 0;  // body bytes taken from libcurl so far
  // The body callback paused the transfer because a whole chunk was waiting; the next driver resumes it.
  bool paused_ = false;
  // Unread bytes the body callback may gather past a whole chunk before it pauses: none when a drive
  // starts after a quiet spell, growing while a burst lasts.
  std::size_t readAhead_ = 0;
  std::uint64_t pauses_ = 0;   // how often the body callback paused the transfer
  bool readingAhead_ = false;  // a worker reads on in the background (startReadingAhead)
  int waiting_ = 0;            // callers waiting for another thread's drive
  std::optional<std::uint64_t> byteLimit_;
  MonotonicTime lastActivity_;
};

}  // namespace glossweave
