#pragma once

#include <exception>
#include <string_view>

namespace glossweave {

// A failure to load a URL: the request never got an answer, or the answer broke off. It carries no
// description for the user (callers turn it into their own failures), and no address or header.
class HTTPTransportError : public std::exception {
 public:
  enum class Code {
    invalidRequest,              // a method, header or body the transport refuses to send
    unsupportedURL,              // not an http or https address, or not a well-formed one
    cannotFindHost,              // name resolution failed
    cannotConnectToHost,         // the connection was refused or could not be made
    timedOut,                    // no data within the idle time-out, or the whole exchange took too long
    secureConnectionFailed,      // the TLS handshake failed
    serverCertificateUntrusted,  // the server's certificate did not verify
    networkConnectionLost,       // the connection broke off (also a body shorter than announced)
    badServerResponse,           // the answer was not valid HTTP
    unknown,
  };

  explicit HTTPTransportError(Code code) : code_(code) {}

  Code code() const { return code_; }
  const char* what() const noexcept override;

  friend bool operator==(const HTTPTransportError& a, const HTTPTransportError& b) {
    return a.code_ == b.code_;
  }

 private:
  Code code_;
};

}  // namespace glossweave
