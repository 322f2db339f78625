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
// Built once on first use (on a worker thread, during the first handshake) and shared by every
// exchange, because parsing the system bundle for each connection costs far more than the exchange.
class TrustStore {
 public:
  // The system's authorities only; one store for the whole process.
  static std::shared_ptr<const TrustStore> system();
  // The system's authorities and every certificate of `pemFile`; throws std::runtime_error when the
  // file holds no certificate.
  static std::shared_ptr<const TrustStore> systemAnd(const std::filesystem::path& pemFile);

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes an OpenSSL SSL_CTX verify against this store.
  void installInto(void* sslContext) const;

 private:
  TrustStore() = default;
  void* store() const;  // X509_STORE*, built on first use

  std::vector<void*> extraCertificates_;  // X509*
  mutable std::once_flag built_;
  mutable void* store_ = nullptr;
};

// The settings one exchange runs under.
struct CurlTransferSettings {
  Duration idleTimeout;
  Duration resourceTimeout;
  std::shared_ptr<const TrustStore> trustStore;
};

// One HTTP exchange on libcurl. No thread of its own: whoever waits (for the head or for body bytes)
// drives the transfer on its own thread, one at a time; between waits the connection simply rests.
// cancel() may come from any thread: it wakes a waiting driver, or closes the connection itself when
// nobody drives.
class CurlTransfer final : public HTTPBodySource {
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

  Read tryReadChunk(std::optional<std::int64_t> remaining) override;
  std::optional<std::string> readChunk(std::optional<std::int64_t> remaining) override;
  void cancel() override;

 private:
  struct Private;
  CurlTransfer();

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

  // Drives the exchange until `ready` (checked under the lock) holds, the exchange ends or it is
  // cancelled. Returns with the lock held.
  template <typename Predicate>
  void driveUntil(std::unique_lock<std::mutex>& lock, Predicate ready);
  // Under the lock: what the chunk reader gets now.
  Read takeChunk(std::optional<std::int64_t> remaining);
  void closeConnection();

  std::unique_ptr<Private> p_;

  std::mutex mutex_;
  std::condition_variable driverDone_;
  bool driving_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
  bool headComplete_ = false;
  bool finished_ = false;
  std::exception_ptr failure_;  // set when the exchange ended in an error
  HTTPResponse head_;
  std::string buffer_;          // received, not yet handed out
  std::size_t readOffset_ = 0;  // bytes of buffer_ already handed out
  MonotonicTime lastActivity_;
};

}  // namespace glossweave
