/*
 * Maps each transport error code to a fixed English text; the texts are string literals, so the
 * returned pointer stays valid even after the exception is gone.
 */
#include "providers/transport/http_transport_error.h"

namespace glossweave {

const char* HTTPTransportError::what() const noexcept {
  switch (code_) {
    case Code::invalidRequest:
      return "invalid request";
    case Code::unsupportedURL:
      return "unsupported URL";
    case Code::cannotFindHost:
      return "cannot find host";
    case Code::cannotConnectToHost:
      return "cannot connect to host";
    case Code::timedOut:
      return "timed out";
    case Code::secureConnectionFailed:
      return "secure connection failed";
    case Code::serverCertificateUntrusted:
      return "server certificate untrusted";
    case Code::networkConnectionLost:
      return "network connection lost";
    case Code::badServerResponse:
      return "bad server response";
    // Leaves the switch for the shared fallback below, which also covers a value outside the
    // enumeration, so the function returns a string on every path.
    case Code::unknown:
      break;
  }
  return "transport failure";
}

}  // namespace glossweave
