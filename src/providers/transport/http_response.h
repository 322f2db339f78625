#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/transport/http_headers.h"

namespace glossweave {

// The head of an HTTP response: available before any body byte is read.
struct HTTPResponse {
  int statusCode = 0;
  // The address the response came from (the request's: redirects are never followed).
  std::string url;
  HTTPHeaders headers;
  // The announced body length, or -1 when the server announced none.
  std::int64_t expectedContentLength = -1;

  // A header's value (case-insensitive name), or nothing.
  std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

// A whole response: body bytes and head.
struct HTTPDataResponse {
  std::string body;
  HTTPResponse response;
};

}  // namespace glossweave
