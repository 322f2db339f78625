#pragma once

#include <optional>
#include <string>

#include "base/executor.h"
#include "providers/transport/http_headers.h"

namespace glossweave {

// One HTTP request as a back-end builds it.
struct HTTPRequest {
  std::string url;
  std::string method = "GET";
  HTTPHeaders headers;
  // The body bytes; sent when not empty, and always with POST.
  std::string body;
  // The longest wait for the next bytes of this exchange; the transport's own idle time-out applies
  // when it is shorter or when this is absent.
  std::optional<Duration> timeoutInterval;

  HTTPRequest() = default;
  explicit HTTPRequest(std::string url) : url(std::move(url)) {}

  // Sets one header field, replacing any of the same name.
  void setValue(std::string value, std::string field) { headers.set(std::move(field), std::move(value)); }
};

}  // namespace glossweave
