#pragma once

// Absolute URLs taken apart (libcurl's URL parser), their origins compared, and text percent-encoded
// for queries and form bodies: the one place every library reads and writes addresses.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glossweave {

// The parts of an absolute URL. Absent parts are std::nullopt; `path` is "/" when the URL has none.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<int> port;  // only when written in the URL
  std::string path;
  std::optional<std::string> query;     // still percent-encoded, without "?"
  std::optional<std::string> fragment;  // without "#"

  // The port in use: the written one, else the scheme's default (443 for https, 80 for http); nothing
  // for another scheme without a written port.
  std::optional<int> effectivePort() const;
  // scheme "://" host [":" port] path, with no query or fragment.
  std::string withoutQuery() const;
  // Whether both are on one origin: the same scheme, the same host (ignoring ASCII case) and the same
  // port in use. User information plays no part.
  bool sameOrigin(const URLParts& other) const;
};

// Parses an absolute URL with a scheme and a non-empty host; nothing for anything else, including
// text holding a space or a control character anywhere.
std::optional<URLParts> parseURL(std::string_view url);

// Percent-encodes every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~) and the bytes
// listed in `alsoAllowed`. Encoded bytes use two upper-case hexadecimal digits; a space is "%20",
// never "+". With nothing else allowed this is the form-body encoding.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed = {});

// A query string of name=value pairs joined by "&", in the order given. Names and values are
// encoded so that each arrives as sent: "+", "&", "=", "#", "%" and spaces are always encoded; ":",
// "/" and "@" stay readable.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace glossweave
