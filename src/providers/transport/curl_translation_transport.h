#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "providers/transport/translation_http_transport.h"

namespace glossweave {

class TrustStore;

// The HTTPS transport on libcurl: no cookies, no cache, no stored credentials, no redirects (a 3xx is
// returned as it is), verified TLS 1.2 or later. Every exchange runs on worker threads; the calling
// task only awaits. Immutable after construction and shared by reference.
class CurlTranslationTransport final : public TranslationHTTPTransport {
 public:
  // The bound every repository gives its default transport.
  static constexpr std::int64_t kDefaultMaximumResponseBytes = 8'388'608;

  struct Options {
    // The bound of data(); greater than 0.
    std::int64_t maximumResponseBytes = kDefaultMaximumResponseBytes;
    // The longest wait for the next bytes (also for the connection and the head).
    Duration idleTimeout = std::chrono::seconds(60);
    // The longest whole exchange.
    Duration resourceTimeout = std::chrono::seconds(300);
    // A PEM file of certificate authorities to trust beside the system's (tests trust their own
    // loopback authority this way; the application leaves it empty).
    std::optional<std::filesystem::path> extraCACertificateFile;
    // Whether the system's authorities are trusted beside the extra file's (without an extra file they
    // always are). Tests that only talk to their loopback authority turn it off: parsing the system's
    // bundle costs more than their whole exchange.
    bool trustsSystemAuthorities = true;
  };

  CurlTranslationTransport();
  // Stops the process when `maximumResponseBytes` is 0 or less (a programming error); throws
  // std::runtime_error when the CA file holds no certificate.
  explicit CurlTranslationTransport(Options options);
  ~CurlTranslationTransport() override;

  Task<HTTPDataResponse> data(HTTPRequest request) override;
  // The same under a lower bound of the caller's (an answer known to be small, whose longer bodies
  // should never be held): at most the transport's own.
  Task<HTTPDataResponse> data(HTTPRequest request, std::int64_t maximumBytes);
  Task<HTTPStreamResponse> openStream(HTTPRequest request, std::optional<std::int64_t> byteLimit) override;

  std::int64_t maximumResponseBytes() const { return options_.maximumResponseBytes; }

 private:
  Options options_;
  std::shared_ptr<const TrustStore> trustStore_;
};

}  // namespace glossweave
